/*
 * Gives the interface's virtual destructor its single out-of-line definition.
 */
#include "workspaces/source.hpp"

namespace orvel::workspaces {

Source::~Source() = default;

}  // namespace orvel::workspaces
