#include "backend/display.hpp"

namespace orvel::backend {

// Defined here so that each interface's type information and virtual table
// live in this library alone rather than in every user.
AnimationPlayer::~AnimationPlayer() = default;
Display::~Display() = default;

}  // namespace orvel::backend
