#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvel::testing {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    // The largest resident set the process had, as the kernel counted it.
    long peak_resident_kib = 0;
};

// Runs a program to completion with the given arguments; `environment`
// entries override (or, with std::nullopt, remove) variables of ours. It runs
// in `working_directory` when one is given, else in ours.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::optional<std::string>>& environment = {},
                          const std::string& stdin_text = "", const std::string& working_directory = "");

// The orvel executable of this build.
std::string orvel_binary();

// The source tree this build was configured from, where the files shipped
// beside the program (dist/, docs/) are. Not found through __FILE__: the
// build writes source paths relative to the tree, so that the program's
// bytes do not depend on where it was built.
std::string source_root();

// A fresh directory under the system's temporary directory, removed with its
// contents when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The ID of a process that has just ended and been reaped: no process has it
// (until the system hands it out again, which takes a while).
int ended_process_id();

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

}  // namespace orvel::testing
