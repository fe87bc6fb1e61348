#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvel::display {

// A workspace as the window manager shows it to the user. The desktop index
// alone does not tell it: i3 publishes only the workspaces that are open, so
// its workspace 3 is desktop 1 while workspace 2 is open and desktop 0 once
// it has closed.
struct Workspace {
    // The number the user switches to: the leading integer of the name (i3
    // names its workspaces "2", "3" or "3:mail"). A window manager that
    // numbers none of its desktops by name ("desktop 1", "I", "web") keeps a
    // fixed list, where the position counted from 1 serves; a name without a
    // number among numbered ones ("mail" beside "1") has none.
    std::optional<std::uint64_t> number;
    // The desktop's whole name, when the window manager publishes names.
    std::optional<std::string> name;

    friend bool operator==(const Workspace&, const Workspace&) = default;
};

}  // namespace orvel::display
