#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace orvel::daemon {

// "orvel.pid" in our private runtime directory ($XDG_RUNTIME_DIR, or
// /tmp/orvel-UID; see util::private_runtime_dir, whose failure this is).
// Computed afresh each call.
Result<std::filesystem::path> pid_file_path();

// The PID a file names; nothing when there is no file.
Result<std::optional<std::uint32_t>> read_pid_file();

// The PID of a live daemon named by the file. A file naming a dead process
// is removed and nothing is returned.
Result<std::optional<std::uint32_t>> check_stale_pid();

Status remove_pid_file();

// Holds the PID file for the daemon's life: written with our PID and kept
// locked, so that of two daemons starting at the same moment exactly one
// wins (the file's content alone cannot decide that race). Destroying the
// guard removes the file.
class PidFileGuard {
public:
    // Writes our PID into the file. Fails with "Another daemon is already
    // running (PID: {})" when another live daemon holds the file.
    static Result<PidFileGuard> write_pid_file();

    PidFileGuard(PidFileGuard&&) noexcept = default;
    PidFileGuard& operator=(PidFileGuard&&) noexcept = default;
    PidFileGuard(const PidFileGuard&) = delete;
    PidFileGuard& operator=(const PidFileGuard&) = delete;
    ~PidFileGuard();

private:
    explicit PidFileGuard(util::UniqueFd file) : file_(std::move(file)) {}
    util::UniqueFd file_;
};

}  // namespace orvel::daemon
