#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace orvel::testing {

// A named pipe nobody writes, left where a file is expected. Whoever opens it
// to read in the ordinary way waits for a writer for good, so a test of a
// reader that must not wait would hang when that reader regresses. This
// watchdog turns the hang into a failure: once `patience` has passed it opens
// and closes the writing end whenever a reader holds the pipe, which lets
// that reader go on (it then reads an empty file), and remembers that one
// waited.
class UnwrittenFifo {
public:
    explicit UnwrittenFifo(std::string path, std::chrono::milliseconds patience = std::chrono::seconds(15));
    ~UnwrittenFifo();
    UnwrittenFifo(const UnwrittenFifo&) = delete;
    UnwrittenFifo& operator=(const UnwrittenFifo&) = delete;

    const std::string& path() const { return path_; }
    // Whether a reader was still holding the pipe after `patience`.
    bool held_a_reader() const { return held_a_reader_; }

private:
    void watch(std::chrono::milliseconds patience);

    std::string path_;
    std::atomic<bool> held_a_reader_ = false;
    std::mutex mutex_;
    std::condition_variable stop_signal_;
    bool stopping_ = false;
    std::thread watchdog_;
};

}  // namespace orvel::testing
