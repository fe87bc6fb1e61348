/*
 * Collects what a workspace source reports and prints changes readably for test failures.
 * read_until alternates between polling the source's descriptor and reading it, and keeps both the
 * changes and the size of each batch.
 */
#include "support/source_reader.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace orvel::workspaces {

void PrintTo(const Change& change, std::ostream* out) {
    if (const auto* shown = std::get_if<WorkspaceShown>(&change)) {
        *out << "WorkspaceShown{" << (shown->workspace.number ? std::to_string(*shown->workspace.number) : "-") << ", "
             << shown->workspace.name.value_or("-") << ", " << shown->output.value_or("-") << "}";
    } else {
        const auto& output = std::get<OutputChanged>(change);
        *out << "OutputChanged{" << output.name << ", " << static_cast<int>(output.action) << "}";
    }
}

}  // namespace orvel::workspaces

namespace orvel::testing {

Told read_until(workspaces::Source& source, std::size_t count) {
    using Clock = std::chrono::steady_clock;
    Told told;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // `count` is a threshold, not a cap: asked for 2, reads of 1 and then 3 changes return all 4,
    // with batch sizes 1 and 3.
    while (told.changes.size() < count && Clock::now() < deadline) {
        pollfd entry{source.fd(), POLLIN, 0};
        // Rounding up turns a last 0.4 ms into 1, where 0 would make poll spin.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) continue;
        auto changes = source.read();
        if (!changes) {
            told.lost = changes.error();
            break;
        }
        told.batch_sizes.push_back(changes->size());
        told.changes.insert(told.changes.end(), changes->begin(), changes->end());
    }
    return told;
}

}  // namespace orvel::testing
