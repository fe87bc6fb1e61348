/*
 * Reads and writes a whole state file, naming the file or directory concerned in each error it
 * passes on.
 */
#include "state/state_file.hpp"

#include <fmt/format.h>

#include "util/atomic_file.hpp"

namespace orvel::state {

namespace fs = std::filesystem;

Result<std::optional<std::string>> read_state_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::optional<std::string>();
    auto text = util::read_file(file, fmt::format("Failed to read {}", file.string()));
    if (!text) return forward_error(text);
    return std::optional<std::string>(std::move(*text));
}

Status write_state_file(const fs::path& file, const std::string& text) {
    std::error_code ec;
    // A directory that already exists is no error, though the call then returns false; that is why
    // `ec` is tested and not the result.
    fs::create_directories(file.parent_path(), ec);
    if (ec)
        return fail_with_cause(fmt::format("Failed to create cache directory: {}", file.parent_path().string()),
                               errno_text(ec.value()));
    if (auto written = util::write_file_atomically(file, text); !written)
        return forward_error(written, fmt::format("Failed to write {}", file.string()));
    return {};
}

}  // namespace orvel::state
