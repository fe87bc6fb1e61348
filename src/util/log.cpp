/*
 * Writes each accepted message as one flushed line through a single shared spdlog sink, with no
 * spdlog logger in between. The threshold starts one above Error, so write drops everything until
 * init has built the sink and stored a real threshold as its last step. The threshold and the
 * quiet flag are atomics, read with relaxed loads.
 */
#include "util/log.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

namespace orvel::log {
namespace {

// The filter admits only our own targets; nothing else writes through here,
// and library diagnostics are silenced at their source.
std::atomic<int> threshold{static_cast<int>(Level::Error) + 1};
std::shared_ptr<spdlog::sinks::ansicolor_stdout_sink_mt> sink;
std::once_flag sink_once;
std::atomic<bool> quiet_output{false};

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

// spdlog's own level names are "warning" and lower case; ours are the
// upper-case names every line shows, padded to one width.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        // Info and any level without a case keep this default; every name is five characters wide.
        std::string_view name = "INFO ";
        switch (msg.level) {
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::warn: name = "WARN "; break;
            case spdlog::level::err: name = "ERROR"; break;
            default: break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

}  // namespace

bool color_wanted() {
    const char* value = std::getenv("NO_COLOR");
    return (value == nullptr || *value == '\0') && ::isatty(STDOUT_FILENO) == 1;
}

bool chatty() { return !quiet_output.load(std::memory_order_relaxed); }

void init(bool verbose, bool color, bool quiet) {
    quiet_output.store(quiet);
    // A repeated init keeps the first sink and replaces just its colour mode, formatter and
    // threshold.
    std::call_once(sink_once, [] { sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(); });
    sink->set_color_mode(color ? spdlog::color_mode::always : spdlog::color_mode::never);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag must be registered before set_pattern, which looks flags up while it compiles the
    // pattern. The literal Z in the pattern holds because the formatter uses UTC.
    formatter->add_flag<LevelFlag>('*');
    formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink->set_formatter(std::move(formatter));
    // Quiet wins over verbose: with both set the threshold is Warn.
    threshold.store(static_cast<int>(quiet ? Level::Warn : verbose ? Level::Debug : Level::Info));
}

// Relies on Level being declared in rising severity: Info (1) against a Warn threshold (2) gives
// false.
bool enabled(Level level) { return static_cast<int>(level) >= threshold.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level) || !sink) return;
    // The message holds views, not copies, which is enough because the sink formats it before log
    // returns.
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                 spdlog::string_view_t(message.data(), message.size()));
    sink->log(msg);
    sink->flush();
}

}  // namespace orvel::log
