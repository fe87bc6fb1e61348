/*
 * Loads the Wayland display module as a shared library at run time and forwards two calls to it:
 * whether a socket is reachable, and opening a display on it. Both go through loaded_module(),
 * which on its first call finds the file, loads it and resolves both entry points. That outcome,
 * success or error, is kept for the life of the process.
 */
#include "main/wayland_module.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "backend/display_module.hpp"
#include "util/log.hpp"
#include "util/shared_library.hpp"

namespace orvel::cli {
namespace {

constexpr log::Target kLog{"orvel::wayland_module"};

// The module's file name and, relative to the installed executable's
// directory, the directory it is installed in; both given by the build.
constexpr const char* kModuleFile = ORVEL_WAYLAND_MODULE;
constexpr const char* kInstalledModuleDirectory = ORVEL_MODULE_DIRECTORY;

// The entry points lie inside the library, so they are kept together with the handle and may be
// called only while it is loaded.
struct WaylandModule {
    util::SharedLibrary handle;
    backend::ReachableEntry reachable = nullptr;
    backend::OpenEntry open = nullptr;
};

// Where the module may be, in the order looked at.
Result<std::vector<std::filesystem::path>> module_candidates() {
    std::error_code error;
    // This link names the running executable whatever the working directory or the name it was
    // started by.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail_with_cause("Failed to find the running executable", error.message());
    const auto directory = executable.parent_path();
    // The executable's own directory comes first. With "../lib/orvel" as the installed directory,
    // an executable in /usr/bin gives /usr/lib/orvel as the second place.
    return std::vector<std::filesystem::path>{directory / kModuleFile,
                                              (directory / kInstalledModuleDirectory / kModuleFile).lexically_normal()};
}

Result<std::filesystem::path> find_module() {
    auto candidates = module_candidates();
    if (!candidates) return forward_error(candidates);
    for (const auto& candidate : *candidates) {
        std::error_code error;
        // A candidate that cannot be examined counts as absent, and the search goes on.
        if (std::filesystem::exists(candidate, error)) return candidate;
    }
    return fail_with_cause(
        fmt::format("Cannot find the Wayland display module {}", kModuleFile),
        fmt::format("Looked for {} and {}", candidates->front().string(), candidates->back().string()));
}

Result<WaylandModule> load_module() {
    auto path = find_module();
    if (!path) return forward_error(path);
    // Run only after a step has failed, so that loader_error() is asked about that failure.
    const auto cannot_load = [&] {
        return fail_with_cause(fmt::format("Cannot load the Wayland display module {}", path->string()),
                               util::loader_error());
    };
    WaylandModule module{util::load_shared_library(path->c_str())};
    if (!module.handle) return cannot_load();
    // Both entry points are required; a library lacking either is refused here, so callers need no
    // null check.
    if (!util::resolve(module.handle.get(), backend::kReachableEntry, module.reachable) ||
        !util::resolve(module.handle.get(), backend::kOpenEntry, module.open))
        return cannot_load();
    kLog.debug("Loaded {}", path->string());
    return module;
}

// The process's module, loaded on the first call; later calls return the
// same one, or the same error.
Result<const WaylandModule*> loaded_module() {
    // A static local is initialised once, even with several threads calling, and its library
    // handle lives until the process exits, which keeps the returned pointer valid.
    static const Result<WaylandModule> module = load_module();
    if (!module) return std::unexpected(module.error());
    return &*module;
}

}  // namespace

Result<bool> wayland_reachable(const std::string& socket) {
    // Answered before loading, so without a socket name a missing module is no error.
    if (socket.empty()) return false;
    auto module = loaded_module();
    if (!module) return forward_error(module);
    return (*module)->reachable(socket.c_str());
}

Result<std::unique_ptr<backend::Display>> open_wayland_display(const std::string& socket) {
    auto module = loaded_module();
    if (!module) return forward_error(module);
    backend::OpenedDisplay opened;
    (*module)->open(socket.c_str(), &opened);
    return opened;
}

}  // namespace orvel::cli
