#pragma once

#include <string_view>

namespace orvel::display {

// Why nobody can see the wallpaper at the moment.
enum class Unseen { ScreenSaver, DisplayOff, Fullscreen };

// "screen saver active", "display off (DPMS)" or "fullscreen window", for logs.
std::string_view describe(Unseen reason);

}  // namespace orvel::display
