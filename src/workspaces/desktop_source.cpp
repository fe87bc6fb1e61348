#include "workspaces/desktop_source.hpp"

#include <string>

#include <fmt/format.h>

#include "util/log.hpp"

namespace orvel::workspaces {
namespace {

constexpr log::Target kLog{"orvel::workspaces::desktop"};

}  // namespace

Result<std::vector<Change>> DesktopSource::read() {
    auto workspace = server_.current_workspace();
    if (!workspace) {
        kLog.debug("Failed to read the current desktop: {}", workspace.error().message());
        return std::vector<Change>{};
    }
    // The index is no help in telling a switch: i3 keeps it when the
    // workspace before the one shown closes.
    if (!*workspace || *workspace == last_reported_) return std::vector<Change>{};
    const display::Workspace& shown = **workspace;
    last_reported_ = shown;
    kLog.debug("Desktop changed: workspace {} ({})",
               shown.number ? std::to_string(*shown.number) : std::string("without a number"),
               shown.name ? fmt::format("named \"{}\"", *shown.name) : std::string("no name"));
    return std::vector<Change>{WorkspaceShown{shown, std::nullopt}};
}

}  // namespace orvel::workspaces
