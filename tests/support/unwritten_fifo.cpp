#include "support/unwritten_fifo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvel::testing {

using namespace std::chrono_literals;

UnwrittenFifo::UnwrittenFifo(std::string path, std::chrono::milliseconds patience) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_ + ": " + std::strerror(errno));
    watchdog_ = std::thread([this, patience] { watch(patience); });
}

UnwrittenFifo::~UnwrittenFifo() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_signal_.notify_all();
    watchdog_.join();
}

void UnwrittenFifo::watch(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    if (stop_signal_.wait_for(lock, patience, [this] { return stopping_; })) return;
    do {
        // Without a reader a non-blocking open for writing fails (ENXIO);
        // with one it succeeds, and closing it again is the writer's end of
        // file the reader was waiting for.
        const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            held_a_reader_ = true;
            ::close(writer);
        }
    } while (!stop_signal_.wait_for(lock, 100ms, [this] { return stopping_; }));
}

}  // namespace orvel::testing
