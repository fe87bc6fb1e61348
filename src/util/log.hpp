#pragma once

#include <string_view>

#include <fmt/format.h>

namespace orvel::log {

enum class Level { Debug, Info, Warn, Error };

// Configures the single log sink: standard output, `verbose` lowers the
// threshold from INFO to DEBUG, `quiet` raises it to WARN and silences
// `say`, `color` adds ANSI colour to the level. Messages sent before this
// call are dropped.
void init(bool verbose, bool color, bool quiet = false);

// Colour only on a terminal, and never when NO_COLOR holds a non-empty value.
bool color_wanted();

// Whether a command's informational lines ("Paused", "Wallpaper set via
// daemon: ...") are wanted: not under --quiet.
bool chatty();

// One informational line on standard output, unless quiet.
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    if (!chatty()) return;
    fmt::print("{}\n", fmt::format(format, std::forward<Args>(args)...));
}

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

// A named source of log lines; the name is the emitting module's path
// ("orvel::x11::connection"), which the filter and every line show.
class Target {
public:
    constexpr explicit Target(std::string_view name) : name_(name) {}

    std::string_view name() const { return name_; }

    template <class... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const {
        emit(Level::Debug, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const {
        emit(Level::Info, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warn(fmt::format_string<Args...> format, Args&&... args) const {
        emit(Level::Warn, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const {
        emit(Level::Error, format, std::forward<Args>(args)...);
    }

private:
    template <class... Args>
    void emit(Level level, fmt::format_string<Args...> format, Args&&... args) const {
        if (!enabled(level)) return;
        write(level, name_, fmt::format(format, std::forward<Args>(args)...));
    }

    std::string_view name_;
};

}  // namespace orvel::log
