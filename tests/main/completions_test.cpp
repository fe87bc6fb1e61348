/*
 * Checks the bash, zsh and fish completion scripts by running each shell and comparing what it
 * offers with the parser's own grammar. Each test runs once per shell: SetUp finds the shell,
 * complete() asks it for candidates in a shell-specific way, and the results are reduced to a set
 * so that order and repeats do not matter. Expected options, sub-commands and positionals come
 * from grammar_outline(), so a change to the parser that a script does not follow makes a test
 * fail. Shells that are not installed are skipped.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/scale_mode.hpp"
#include "main/cli.hpp"
#include "support/process.hpp"

// The shell completions are checked by asking the real shells what they
// offer, with the grammar taken from the parser itself, so neither the
// completions nor this test carry a copy of it that could drift.

namespace orvel::cli {
namespace {

namespace fs = std::filesystem;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

// The scripts are taken from the source tree, so the tests do not depend on installed copies.
const fs::path kCompletions = fs::path(testing::source_root()) / "dist" / "completions";

// Looks through PATH in order and returns the first match the user may execute, or nullopt. An
// unset PATH falls back to the two usual directories.
std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        const fs::path candidate = fs::path(directory) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

// The pseudo-terminal used for zsh ends lines with a carriage return, which is stripped here along
// with trailing spaces. Blank lines are dropped because bash's printf prints one even when
// COMPREPLY is empty, and that must count as no candidates.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Drives zsh's completion system in a pseudo-terminal: compadd is wrapped to
// print every match it is given, and the shell exits once completion is done.
constexpr const char* kZshCapture = R"(
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PROMPT= ; fpath=($1 \$fpath); autoload -U compinit; compinit -u -d $HOME/zcompdump"
zpty -w z 'compadd () { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi; typeset -a hits; builtin compadd -A hits "$@"; local r=$?; print -l -- "MATCH:"${^hits}; return r; }'
zpty -w z 'bindkey "^I" complete-word; zstyle ":completion:*" insert-tab false; comppostfuncs=( exit )'
zpty -w z 'print READY'
local line
while zpty -r z line; do [[ $line == READY* ]] && break; done
zpty -w -n z "$2"$'\t'
while zpty -r z line; do [[ $line == *MATCH:* ]] && print -r -- ${line#*MATCH:}; done
zpty -d z
)";

// The name serves both as the program to look for in PATH and as the suffix of the test names; the
// file is the script's name within kCompletions.
struct Shell {
    std::string name;
    std::string file;
};

std::ostream& operator<<(std::ostream& out, const Shell& shell) { return out << shell.name; }

class Completion : public ::testing::TestWithParam<Shell> {
protected:
    void SetUp() override {
        auto found = find_program(GetParam().name);
        // A missing shell skips the test before its body runs, while a missing timeout program
        // fails it, since complete() relies on it for all shells.
        if (!found) GTEST_SKIP() << GetParam().name << " is not installed";
        shell_ = *found;
        timeout_ = find_program("timeout").value_or("");
        ASSERT_FALSE(timeout_.empty());
    }

    std::string script() const { return (kCompletions / GetParam().file).string(); }

    // What the shell offers when TAB is pressed after `line`.
    std::set<std::string> complete(const std::string& line) {
        // A fresh home keeps the user's own shell settings and completions from adding candidates,
        // and gives zsh a place for its completion dump.
        std::map<std::string, std::optional<std::string>> environment{
            {"HOME", home_.path()}, {"XDG_DATA_HOME", home_.file("data")}, {"XDG_CONFIG_HOME", home_.file("config")}};
        // The arguments go to the timeout program: 30 seconds, then the shell to run. A shell that
        // hangs is ended with a non-zero status, which the check below reports.
        std::vector<std::string> arguments{"30", shell_};
        const std::string& name = GetParam().name;
        // Bash runs no line editor here, so the state it would set up is built by hand. $1 is the
        // script and is shifted away; the rest become COMP_WORDS, with COMP_CWORD at the last one.
        // "orvel se" gives the words orvel and se and index 1.
        if (name == "bash") {
            arguments.insert(arguments.end(), {"--norc", "--noprofile", "-c",
                                               "source \"$1\" && shift && COMP_WORDS=(\"$@\") && "
                                               "COMP_CWORD=$(($# - 1)) && _orvel; printf '%s\\n' \"${COMPREPLY[@]}\"",
                                               "bash", script()});
            std::istringstream words(line);
            for (std::string word; words >> word;) arguments.push_back(word);
            // A trailing space means a new, still empty word is being completed. Without this,
            // "orvel " would have index 0 and complete the program name itself.
            if (line.ends_with(' ')) arguments.push_back("");
        } else if (name == "zsh") {
            write_file(home_.file("capture.zsh"), kZshCapture);
            arguments.insert(arguments.end(), {"-f", home_.file("capture.zsh"), kCompletions.string(), line});
        } else {
            arguments.insert(arguments.end(),
                             {"--no-config", "-c", "source $argv[1]; complete -C $argv[2]", script(), line});
        }
        auto result = run_process(timeout_, arguments, environment);
        EXPECT_EQ(result.status, 0) << name << " on \"" << line << "\": " << result.err;
        std::set<std::string> offered;
        for (std::string candidate : lines_of(result.out)) {
            // fish appends a tab and the description.
            offered.insert(candidate.substr(0, candidate.find('\t')));
        }
        return offered;
    }

    // File candidates reduced to their names: bash and fish offer whole
    // paths, zsh only the last component, some with a trailing slash.
    std::set<std::string> complete_names(const std::string& line) {
        std::set<std::string> names;
        for (std::string candidate : complete(line)) {
            // The slash has to go first, because filename() of "summer/" is empty.
            if (candidate.ends_with('/')) candidate.pop_back();
            names.insert(fs::path(candidate).filename().string());
        }
        return names;
    }

    std::string shell_;
    std::string timeout_;
    TempDir home_;
};

// The trailing space ends the last word, so completion starts a new one: "set" gives "orvel set ",
// to which callers add a "-" or a path.
std::string command_line(const std::string& path) { return path.empty() ? "orvel " : "orvel " + path + " "; }

TEST_P(Completion, FileIsValidSyntax) {
    // With -n the shell only parses the script and runs none of it.
    auto result = run_process(shell_, {"-n", script()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

TEST_P(Completion, OffersExactlyTheOptionsOfEachCommand) {
    for (const CommandOutline& command : grammar_outline()) {
        std::set<std::string> expected(command.options.begin(), command.options.end());
        // -v is accepted after the sub-command as well.
        if (!command.path.empty()) expected.insert({"-v", "--verbose"});
        EXPECT_EQ(complete(command_line(command.path) + "-"), expected) << "orvel " << command.path;
    }
}

TEST_P(Completion, OffersExactlyTheSubCommandsAtEachLevel) {
    const auto outline = grammar_outline();
    for (const CommandOutline& parent : outline) {
        std::set<std::string> children;
        for (const CommandOutline& child : outline) {
            // The space at the end of the prefix keeps "set-monitor" from passing as a child of
            // "set". For "query" the prefix is "query ", so "query current" yields "current"; for
            // the root it is empty, and "query current" is then ruled out by its space.
            const std::string prefix = parent.path.empty() ? "" : parent.path + " ";
            const bool one_level_down = child.path.size() > prefix.size() && child.path.starts_with(prefix) &&
                                        child.path.find(' ', prefix.size()) == std::string::npos;
            if (one_level_down) children.insert(child.path.substr(prefix.size()));
        }
        // A command without sub-commands may offer other things at this point, such as paths, so
        // it is not compared.
        if (children.empty()) continue;
        EXPECT_EQ(complete(command_line(parent.path)), children) << "orvel " << parent.path;
    }
}

TEST_P(Completion, CompletesPrefixesAndModeNames) {
    std::set<std::string> modes;
    for (config::ScaleMode mode : config::kAllScaleModes) modes.insert(std::string(config::to_string(mode)));

    struct Case {
        std::string line;
        std::set<std::string> offered;
    };
    const Case cases[] = {
        {"orvel se", {"set", "set-monitor", "set-workspace"}},
        {"orvel set --mode ", modes},
        {"orvel set -m ", modes},
        {"orvel set-monitor --mode ", modes},
        {"orvel set-monitor HDMI-1 -m ", modes},
        {"orvel set-workspace 4 --mode ", modes},
        {"orvel -v set --mode f", {"fill", "fit"}},
        {"orvel query c", {"current"}},
    };
    for (const Case& c : cases) EXPECT_EQ(complete(c.line), c.offered) << c.line;
}

TEST_P(Completion, SourcesAndConfigFilesCompleteToPaths) {
    TempDir walls;
    write_file(walls.file("forest.png"), "");
    fs::create_directory(walls.file("summer"));
    const std::set<std::string> both{"forest.png", "summer"};
    const std::string dir = walls.path() + "/";

    int sources = 0;
    for (const CommandOutline& command : grammar_outline()) {
        std::string line = command_line(command.path);
        // Walks the positionals in order, so each is tested with those before it filled in. For
        // set-monitor the monitor's place must offer no paths, and after "HDMI-1 " the SOURCE
        // place must offer both entries.
        for (const std::string& positional : command.positionals) {
            if (positional == "SOURCE") {
                ++sources;
                EXPECT_EQ(complete_names(line + dir), both) << line << "SOURCE";
                break;
            }
            // Any other positional (a monitor name, a workspace number) is
            // no path.
            EXPECT_EQ(complete_names(line + dir), std::set<std::string>{}) << line << positional;
            line += "HDMI-1 ";
        }
    }
    // Guards against an empty pass: if the outline no longer named a SOURCE, the loop would check
    // no path completion at all.
    EXPECT_EQ(sources, 4) << "set, list, set-monitor and set-workspace take a SOURCE";
    EXPECT_EQ(complete_names("orvel daemon --config " + dir), both);
}

INSTANTIATE_TEST_SUITE_P(Shells, Completion,
                         ::testing::Values(Shell{"bash", "orvel.bash"}, Shell{"zsh", "_orvel"},
                                           Shell{"fish", "orvel.fish"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvel::cli
