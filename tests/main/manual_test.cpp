/*
 * Checks that the generated manual pages are complete and reproducible. Most tests render a page
 * with groff, cut the text into sections and entries by indentation, and look for names there that
 * come from the command grammar, a scan of the source, fixed lists or the example configuration.
 * The Manual fixture skips these tests when groff is absent. The date test stands apart: it builds
 * the pages in fresh directories under a faked clock and reads the date from the unrendered page.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "main/cli.hpp"
#include "support/process.hpp"

// The manual pages are generated into the build directory; these tests read
// them as a user would see them (rendered by groff) and hold them against the
// parser's grammar, the environment variables the source reads and the keys
// of the example configuration.

namespace orvel::cli {
namespace {

namespace fs = std::filesystem;
using testing::orvel_binary;
using testing::run_process;

const fs::path kSourceRoot = fs::path(testing::source_root());
constexpr const char* kGroff = "/usr/bin/groff";

// The build puts the pages in man/ beside the executable.
fs::path generated_page(const std::string& name) { return fs::path(orvel_binary()).parent_path() / "man" / name; }

// A file that cannot be opened gives an empty string and no error, so callers notice it by what
// they then fail to find.
std::string read_text(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Plain text, wide enough that nothing is hyphenated or wrapped mid-name.
std::string render(const fs::path& page) {
    // LL sets the line length and HY=0 turns hyphenation off. The letters after -P go to groff's
    // terminal driver and suppress colour escapes and the overstriking used for bold and
    // underline, which would otherwise split names with control characters.
    auto result = run_process(kGroff, {"-man", "-Tascii", "-rLL=250n", "-rHY=0", "-P-cbou", page.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// An entry of a section: its first line (indented by one step) and the
// lines below it up to the next entry.
struct Entry {
    std::string header;
    std::string body;
};
using Sections = std::map<std::string, std::vector<Entry>>;

// Gives npos for an empty or all-space line, which sections_of takes as a blank line.
std::size_t indentation(const std::string& line) { return line.find_first_not_of(' '); }

// Splits rendered text by indentation alone. With a heading at column 0, a first line at column 7
// and a next line at column 14, the line at 7 becomes an entry's header and the one at 14 goes
// into its body. Another line at 7 starts the next entry.
Sections sections_of(const std::string& text) {
    Sections sections;
    std::istringstream lines(text);
    std::string section;
    std::size_t entry_indent = std::string::npos;
    std::getline(lines, section);  // the running title
    for (std::string line; std::getline(lines, line);) {
        const std::size_t indent = indentation(line);
        if (indent == std::string::npos) continue;
        if (indent == 0) {
            section = line;
            // Creates the section even if no entry follows, so that contains() reports the heading
            // itself.
            sections[section];
            entry_indent = std::string::npos;
            continue;
        }
        auto& entries = sections[section];
        // The first indented line after a heading sets the entry depth for that section, so
        // sections may differ in how far they are indented.
        if (entry_indent == std::string::npos) entry_indent = indent;
        if (indent <= entry_indent) {
            entries.push_back({line.substr(indent), ""});
        } else if (!entries.empty()) {
            entries.back().body += line + "\n";
        }
    }
    return sections;
}

// Words of `text` with the punctuation that surrounds names in a synopsis
// ("[-m", "--mode,", "-h|--help") taken off.
std::set<std::string> tokens_of(const std::string& text) {
    std::set<std::string> tokens;
    std::string spaced = text;
    // Separators become spaces and are not simply deleted, so "-h|--help" yields two tokens. Dots
    // and colons are taken off the end of a word only, which keeps the inner dot of
    // "$XDG_RUNTIME_DIR/orvel.sock".
    for (char& c : spaced)
        if (c == ',' || c == '[' || c == ']' || c == '|' || c == '(' || c == ')') c = ' ';
    std::istringstream words(spaced);
    for (std::string word; words >> word;) {
        while (!word.empty() && (word.back() == '.' || word.back() == ':')) word.pop_back();
        tokens.insert(word);
    }
    return tokens;
}

// Reads headers and leaves bodies out: a name mentioned in passing in another entry's description
// does not count as documented.
std::set<std::string> entry_tokens(const std::vector<Entry>& entries) {
    std::set<std::string> tokens;
    for (const Entry& entry : entries) tokens.merge(tokens_of(entry.header));
    return tokens;
}

class Manual : public ::testing::Test {
protected:
    // A missing groff skips the test, while a missing page fails it. Either way the test body does
    // not run, so the tests can rely on both pages being there.
    void SetUp() override {
        if (::access(kGroff, X_OK) != 0) GTEST_SKIP() << "groff is not installed";
        for (const char* name : {"orvel.1", "orvel.toml.5"})
            ASSERT_TRUE(fs::exists(generated_page(name))) << generated_page(name) << " was not generated";
    }
};

TEST_F(Manual, PagesRenderWithoutWarnings) {
    for (const char* name : {"orvel.1", "orvel.toml.5"}) {
        // -ww turns on all of groff's warnings and -z drops the formatted output. Warnings go to
        // stderr without changing the exit status, so both are checked.
        auto result = run_process(kGroff, {"-man", "-ww", "-z", generated_page(name).string()});
        EXPECT_EQ(result.status, 0) << name;
        EXPECT_EQ(result.err, "") << name;
    }
}

TEST_F(Manual, DescribesEveryCommandWithItsArgumentsAndOptions) {
    const Sections page = sections_of(render(generated_page("orvel.1")));
    ASSERT_TRUE(page.contains("COMMANDS") && page.contains("OPTIONS"));
    const std::set<std::string> program_options = entry_tokens(page.at("OPTIONS"));

    for (const CommandOutline& command : grammar_outline()) {
        // An empty path stands for the program itself, whose options belong under OPTIONS and not
        // to an entry of COMMANDS.
        if (command.path.empty()) {
            for (const std::string& option : command.options)
                EXPECT_TRUE(program_options.contains(option)) << option << " missing from OPTIONS";
            continue;
        }
        const Entry* found = nullptr;
        // The space after the path keeps "set" from matching an entry such as "setup". If several
        // entries fit, the last one is used.
        for (const Entry& entry : page.at("COMMANDS"))
            if (entry.header == command.path || entry.header.starts_with(command.path + " ")) found = &entry;
        ASSERT_NE(found, nullptr) << "no entry for " << command.path;

        // Positionals have to appear in the entry's header line; options may be named there or in
        // the text below it.
        const std::set<std::string> synopsis = tokens_of(found->header);
        const std::set<std::string> described = tokens_of(found->header + " " + found->body);
        for (const std::string& positional : command.positionals)
            EXPECT_TRUE(synopsis.contains(positional)) << command.path << " " << positional;
        for (const std::string& option : command.options) {
            // Help is described once, under OPTIONS, for every command.
            if (option == "-h" || option == "--help") continue;
            EXPECT_TRUE(described.contains(option)) << command.path << " " << option;
        }
    }
}

TEST_F(Manual, NamesEveryEnvironmentVariableTheProgramReads) {
    // These names are required whatever the scan finds. The scan sees a name only where it is a
    // literal first argument, as in getenv("HOME"), in a .cpp file under src.
    std::set<std::string> variables = {"DISPLAY",         "HOME",          "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                       "XDG_RUNTIME_DIR", "NOTIFY_SOCKET", "NO_COLOR"};
    // Whatever the source looks up by name, including variables added later.
    const std::regex lookup(R"(\w*(?:env|xdg_dir)\w*\s*\(\s*"([A-Z][A-Z0-9_]*)\")");
    for (const auto& file : fs::recursive_directory_iterator(kSourceRoot / "src")) {
        if (file.path().extension() != ".cpp") continue;
        const std::string text = read_text(file.path());
        // The iterator refers into the text, so the file's contents must stay in a named variable
        // for the whole loop.
        for (std::sregex_iterator match(text.begin(), text.end(), lookup), end; match != end; ++match)
            variables.insert((*match)[1]);
    }
    // This name is not in the list above, so finding it shows that the directory was read and the
    // pattern still matches.
    EXPECT_TRUE(variables.contains("ORVEL_GITHUB_API_URL")) << "the source scan found nothing";

    const Sections page = sections_of(render(generated_page("orvel.1")));
    ASSERT_TRUE(page.contains("ENVIRONMENT"));
    const std::set<std::string> documented = entry_tokens(page.at("ENVIRONMENT"));
    for (const std::string& variable : variables) EXPECT_TRUE(documented.contains(variable)) << variable;
}

TEST_F(Manual, NamesEverySignalExitStatusAndFile) {
    const Sections page = sections_of(render(generated_page("orvel.1")));
    // Names are compared as whole tokens, with "$" and "/" kept. "$XDG_CACHE_HOME/orvel/"
    // therefore needs its own mention and is not covered by the state.json path.
    const std::pair<std::string, std::vector<std::string>> expected[] = {
        {"SIGNALS", {"SIGHUP", "SIGTERM", "SIGINT"}},
        {"EXIT STATUS", {"0", "1", "2"}},
        {"FILES",
         {"$XDG_CONFIG_HOME/orvel/config.toml", "$XDG_RUNTIME_DIR/orvel.sock", "$XDG_RUNTIME_DIR/orvel.pid",
          "/tmp/orvel-UID", "$XDG_CACHE_HOME/orvel/state.json", "$XDG_CACHE_HOME/orvel/", "$XDG_RUNTIME_DIR/nivo.sock",
          "/usr/lib/systemd/user/orvel.service", "/usr/share/doc/orvel/orvel.toml.example"}},
    };
    for (const auto& [section, names] : expected) {
        ASSERT_TRUE(page.contains(section)) << section;
        const std::set<std::string> documented = entry_tokens(page.at(section));
        for (const std::string& name : names) EXPECT_TRUE(documented.contains(name)) << section << ": " << name;
    }
}

// Dotted key paths of the example configuration with its optional settings
// ("#key = value") switched on.
std::set<std::string> example_keys() {
    std::istringstream lines(read_text(kSourceRoot / "dist" / "orvel.toml.example"));
    std::string enabled;
    for (std::string line; std::getline(lines, line);) {
        // Only a "#" directly followed by something other than a space or another "#" is removed.
        // "#key = value" becomes a setting, while "# some prose" stays a comment for the TOML
        // parser.
        if (line.size() > 1 && line[0] == '#' && line[1] != ' ' && line[1] != '#') line.erase(0, 1);
        enabled += line + "\n";
    }
    std::set<std::string> keys;
    // The lambda receives itself as `self` because it cannot call itself by name. It joins keys on
    // the way down: exif_orientation inside [general] becomes "general.exif_orientation".
    auto walk = [&](auto&& self, const toml::table& table, const std::string& prefix) -> void {
        for (const auto& [key, node] : table) {
            const std::string path = prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
            if (const toml::table* inner = node.as_table()) {
                self(self, *inner, path);
            } else if (const toml::array* array = node.as_array(); array != nullptr && array->is_array_of_tables()) {
                // Elements of an array of tables share one path without an index, and the set
                // merges the keys they have in common.
                for (const toml::node& element : *array) self(self, *element.as_table(), path);
            } else {
                keys.insert(path);
            }
        }
    };
    walk(walk, toml::parse(enabled), "");
    return keys;
}

TEST_F(Manual, ConfigurationPageDescribesEveryKey) {
    Sections page;
    // Headings lose their brackets, so "[[monitors]]" becomes "monitors" and can be compared with
    // the dotted key paths.
    for (auto& [title, entries] : sections_of(render(generated_page("orvel.toml.5")))) {
        std::string name = title;
        std::erase(name, '[');
        std::erase(name, ']');
        page[name] = entries;
    }
    const std::set<std::string> keys = example_keys();
    ASSERT_FALSE(keys.empty());
    for (const std::string& key : keys) {
        // The deepest section that holds the key, then the key's first part
        // below it: monitors.slideshow.interval is "slideshow" of [[monitors]].
        std::string section = key.substr(0, key.rfind('.'));
        // For monitors.slideshow.interval this tries "monitors.slideshow" and, if the page has no
        // such section, "monitors". What remains is "slideshow.interval", so the entry looked for
        // is "slideshow = ".
        while (!page.contains(section) && section.find('.') != std::string::npos)
            section = section.substr(0, section.rfind('.'));
        ASSERT_TRUE(page.contains(section)) << "no section for " << key;
        const std::string rest = key.substr(section.size() + 1);
        const std::string name = rest.substr(0, rest.find('.'));
        bool described = false;
        for (const Entry& entry : page.at(section)) described |= entry.header.starts_with(name + " = ");
        EXPECT_TRUE(described) << key;
    }
}

// The pages carry a date in their header. It must be the source's, not the
// day of the build, or two builds of one commit on different days differ.
// Each case configures the pages alone in a fresh build directory, on a
// build day faked far from the commit's.
struct DatedBuild {
    const char* build_day;
    // Empty in the cases that expect the commit's day; otherwise the seconds since 1970 that
    // decide the date.
    std::optional<std::string> source_date_epoch;
};

std::string page_date_of_build(const DatedBuild& build, const fs::path& directory) {
    const std::map<std::string, std::optional<std::string>> environment{{"SOURCE_DATE_EPOCH", build.source_date_epoch}};
    auto configured = run_process("/usr/bin/faketime",
                                  {build.build_day, "cmake", "-G", "Ninja", "-S", kSourceRoot.string(), "-B",
                                   directory.string(), "-DORVEL_TESTS=OFF", "-DORVEL_BENCH=OFF"},
                                  environment);
    EXPECT_EQ(configured.status, 0) << configured.out << configured.err;
    auto built = run_process("/usr/bin/faketime",
                             {build.build_day, "ninja", "-C", directory.string(), "orvel_manpages"}, environment);
    EXPECT_EQ(built.status, 0) << built.out << built.err;
    std::smatch date;
    std::string page = read_text(directory / "man" / "orvel.1");
    // The raw string needs its own delimiter because the pattern itself contains a closing
    // parenthesis followed by a quote.
    if (!std::regex_search(page, date, std::regex(R"re(\.TH "orvel" "1" "([0-9-]+)")re"))) return "no .TH line";
    return date[1];
}

// Works in UTC so that the machine's time zone cannot move the result to a neighbouring day.
std::string utc_day(std::time_t when) {
    char text[16];
    std::tm parts{};
    std::strftime(text, sizeof text, "%Y-%m-%d", ::gmtime_r(&when, &parts));
    return text;
}

TEST(ManualDate, IsTheSourcesDateWhateverTheBuildDay) {
    ASSERT_EQ(::access("/usr/bin/faketime", X_OK), 0) << "faketime is not installed (scripts/install-deps.sh)";
    auto commit = run_process("/usr/bin/git", {"-C", kSourceRoot.string(), "log", "-1", "--format=%ct"});
    if (commit.status != 0) GTEST_SKIP() << "the source tree is no git checkout";
    // git prints the commit time in seconds followed by a newline; stoll stops at the newline.
    const std::string commit_day = utc_day(static_cast<std::time_t>(std::stoll(commit.out)));

    struct Case {
        DatedBuild first, second;
        std::string expected;
    };
    // Each pair must give one date from two build days. 1700000000 is 22:13:20 UTC on 2023-11-14,
    // hence the second expectation.
    const std::vector<Case> cases{
        {{"2031-05-05 12:00:00", std::nullopt}, {"2032-08-09 23:30:00", std::nullopt}, commit_day},
        {{"2031-05-05 12:00:00", "1700000000"}, {"2029-02-03 01:00:00", "1700000000"}, "2023-11-14"},
    };
    for (const Case& each : cases) {
        // New directories in every round keep one build's CMake cache and finished pages out of
        // the next.
        testing::TempDir first, second;
        EXPECT_EQ(page_date_of_build(each.first, first.path()), each.expected) << each.first.build_day;
        EXPECT_EQ(page_date_of_build(each.second, second.path()), each.expected) << each.second.build_day;
    }
}

}  // namespace
}  // namespace orvel::cli
