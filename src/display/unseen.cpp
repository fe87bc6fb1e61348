/*
 * Turns each reason into a string literal, so the returned view stays valid.
 */
#include "display/unseen.hpp"

namespace orvel::display {

std::string_view describe(Unseen reason) {
    switch (reason) {
        case Unseen::ScreenSaver: return "screen saver active";
        case Unseen::DisplayOff: return "display off (DPMS)";
        case Unseen::Fullscreen: return "fullscreen window";
    }
    // Reached only by a value that matches no enumerator.
    return "unknown";
}

}  // namespace orvel::display
