/*
 * Speaks the i3 IPC protocol over one socket and turns its messages into Changes. connect takes an
 * address from locate, opens the stream and runs handshake, which sends three requests and stores
 * the workspaces on show in initial_. After that the loop calls read, which hands over initial_
 * first and then drains what has arrived. Both paths share take_message, which gathers bytes in
 * partial_ across calls, and change_of, which translates an event. The contents of initial_ do not
 * make the descriptor readable, so a first read must not wait for that.
 */
#include "workspaces/i3_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/stream.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orvel::workspaces {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr log::Target kLog{"orvel::workspaces::i3"};

constexpr std::string_view kNotFound = "i3 or sway not found, their workspaces not followed";

// Every message, either way: the magic, the payload's length and the
// message's type, both 32-bit in the machine's own byte order, then the
// payload.
constexpr std::string_view kMagic = "i3-ipc";
// 6 bytes of magic and two 4-byte numbers make 14, with the length at offset 6 and the type at
// offset 10.
constexpr std::size_t kHeaderBytes = kMagic.size() + 2 * sizeof(std::uint32_t);

// A reply carries the type of its request, so handshake compares incoming types with these two as
// well.
constexpr std::uint32_t kGetWorkspaces = 1;
constexpr std::uint32_t kSubscribe = 2;
// Events are the messages with the high bit of their type set.
constexpr std::uint32_t kEventBit = 0x80000000U;
// The low bits count separately for events: kOutputEvent is 0x80000001 and differs from
// kGetWorkspaces only by the high bit, so types must be compared whole.
constexpr std::uint32_t kWorkspaceEvent = kEventBit | 0;
constexpr std::uint32_t kOutputEvent = kEventBit | 1;

// The most `i3 --get-socketpath` may print: one path.
constexpr std::size_t kMostPathBytes = 4096;

// Returns a copy, because the pointer from getenv may stop being valid once the environment is
// changed.
std::optional<std::string> set_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// Copies the bytes instead of casting the pointer, since offsets 6 and 10 need not be aligned for
// a 32-bit read. The caller must have at least `at` + 4 bytes in the string; take_message calls it
// only once the header is complete.
std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// The payload may be empty, which leaves the bare 14-byte header. For type 2 with the 13-byte
// payload ["workspace"] the length field is 13 and the whole message 27 bytes.
std::string framed(std::uint32_t type, std::string_view payload) {
    std::string message(kMagic);
    const auto length = static_cast<std::uint32_t>(payload.size());
    message.append(reinterpret_cast<const char*>(&length), sizeof length);
    message.append(reinterpret_cast<const char*>(&type), sizeof type);
    message.append(payload);
    return message;
}

// What `i3 --get-socketpath` prints, run without a shell and given no input.
// Nothing when i3 is not installed or names no socket (no i3 runs on this
// display); it is killed when it takes longer than `timeout`.
Result<std::filesystem::path> ask_i3_for_socket(std::chrono::milliseconds timeout) {
    std::array<int, 2> ends{};
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on its standard
    // output does not inherit the flag and stays open.
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return fail(errno_text(errno));
    util::UniqueFd reading(ends[0]);
    util::UniqueFd writing(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writing.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::array<char*, 3> argv{const_cast<char*>("i3"), const_cast<char*>("--get-socketpath"), nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, "i3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our own writing end has to go before the loop below, or read would never report the end of
    // the output even after the child has exited.
    writing.reset();
    // posix_spawnp returns the error number itself, so errno is not consulted here.
    if (spawned != 0) return fail_with_cause("i3 could not be run", errno_text(spawned));

    const auto deadline = Clock::now() + timeout;
    std::string printed;
    bool timed_out = false;
    for (;;) {
        auto readable = util::wait_for_fd(reading.get(), POLLIN, deadline);
        // A wait that fails is handled like one that ran out: the child is killed below, so
        // waitpid has something to collect.
        if (!readable || !*readable) {
            timed_out = true;
            break;
        }
        std::array<char, 512> chunk{};
        const ssize_t got = ::read(reading.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        printed.append(chunk.data(), static_cast<std::size_t>(got));
        if (printed.size() > kMostPathBytes) break;
    }
    if (timed_out) ::kill(child, SIGKILL);
    int status = 0;
    // Runs on every path after a successful spawn, so the child does not remain as a zombie; the
    // loop only repeats a wait that a signal interrupted.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Tested before the exit status, because a child ended by SIGKILL would otherwise be reported
    // as naming no socket.
    if (timed_out) return fail("i3 --get-socketpath took longer than {}ms", timeout.count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("i3 names no socket on this display");
    while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
    // The size is tested again because the reading loop only stops at the limit and reports
    // nothing. With the trailing line ends gone, a line feed still inside means more than one line
    // was printed, which is not taken as a path.
    if (printed.empty() || printed.size() > kMostPathBytes || printed.front() != '/' ||
        printed.find('\n') != std::string::npos)
        return fail("i3 --get-socketpath printed no absolute path");
    return std::filesystem::path(printed);
}

// Turns the library's exception into an error naming the speaker. It covers the parsing only, not
// later access to the value; shown_from and flag test the types of fields themselves for that
// reason.
Result<json> parse_payload(const std::string& payload, std::string_view speaker) {
    try {
        return json::parse(payload);
    } catch (const json::exception& fault) {
        return fail_with_cause(fmt::format("Failed to parse {} message", speaker),
                               util::without_library_tag(fault.what()));
    }
}

// A workspace as the protocol describes it, in GET_WORKSPACES' reply and in
// the events: "num" is -1 for a workspace whose name starts with no number.
WorkspaceShown shown_from(const json& node) {
    // Each field that is missing or of another type just stays empty, so a partial description
    // still gives a result. {"num": 3, "name": "3:web", "output": "DP-1"} becomes number 3, name
    // "3:web" and output "DP-1".
    WorkspaceShown shown;
    // The sign is tested on a signed value before the unsigned conversion: -1 read directly as
    // unsigned would become 18446744073709551615 instead of no number. Zero is kept as a number.
    if (const auto num = node.find("num");
        num != node.end() && num->is_number_integer() && num->get<std::int64_t>() >= 0)
        shown.workspace.number = num->get<std::uint64_t>();
    if (const auto name = node.find("name"); name != node.end() && name->is_string())
        shown.workspace.name = name->get<std::string>();
    if (const auto output = node.find("output"); output != node.end() && output->is_string())
        shown.output = output->get<std::string>();
    return shown;
}

// A missing key or a value that is no boolean counts as false, so an incomplete reply does not
// throw here.
bool flag(const json& node, std::string_view key) {
    const auto found = node.find(key);
    return found != node.end() && found->is_boolean() && found->get<bool>();
}

// The workspaces visible on the outputs, the focused one last, so that the
// workspace the user looks at is the one the daemon knows last.
Result<std::vector<Change>> visible_workspaces(const json& reply) {
    if (!reply.is_array()) return fail("the workspaces are not a list");
    std::vector<Change> shown;
    std::optional<Change> focused;
    // With workspace 1 focused on DP-1 and 4 visible on HDMI-1, the result is 4 and then 1,
    // whatever their order in the reply. Hidden workspaces are skipped, and without a focused one
    // the list simply holds the visible ones.
    for (const auto& workspace : reply) {
        if (!workspace.is_object() || !flag(workspace, "visible")) continue;
        if (flag(workspace, "focused"))
            focused = shown_from(workspace);
        else
            shown.emplace_back(shown_from(workspace));
    }
    if (focused) shown.push_back(std::move(*focused));
    return shown;
}

}  // namespace

// The first variable that is set wins without a check that anyone listens there; with both set the
// answer is SWAYSOCK's path. Only the last resort starts a process, and it is skipped without
// DISPLAY because i3 would have no X server to ask.
Result<I3Source::Location> I3Source::locate(I3Limits limits) {
    if (auto sway = set_variable("SWAYSOCK")) return Location{*sway, "sway"};
    if (auto i3 = set_variable("I3SOCK")) return Location{*i3, "i3"};
    if (!set_variable("DISPLAY")) return fail("neither SWAYSOCK nor I3SOCK is set, and there is no X display");
    auto asked = ask_i3_for_socket(limits.socket_path_timeout);
    if (!asked) return forward_error(asked, "neither SWAYSOCK nor I3SOCK is set");
    return Location{std::move(*asked), "i3"};
}

Result<std::unique_ptr<I3Source>> I3Source::connect(I3Limits limits) {
    auto location = locate(limits);
    if (!location) {
        kLog.debug("{}: {}", kNotFound, location.error().one_line());
        return forward_error(location, std::string(kNotFound));
    }
    const std::string failed = fmt::format("Failed to follow {} at {}", location->speaker, location->path.string());
    auto stream = ipc::connect_unix_stream(location->path);
    if (!stream) {
        kLog.debug("{}: {}", failed, stream.error().one_line());
        return forward_error(stream, failed);
    }
    // The constructor is private, so make_unique cannot reach it. The source owns the stream
    // before the handshake starts, and a failed handshake therefore drops the connection along
    // with the object.
    std::unique_ptr<I3Source> source(new I3Source(std::move(*stream), location->speaker, limits));
    if (auto ready = source->handshake(); !ready) {
        kLog.debug("{}: {}", failed, ready.error().one_line());
        return forward_error(ready, failed);
    }
    kLog.info("Connected to {} IPC at {} (subscribed to workspace and output events)", location->speaker,
              location->path.string());
    return source;
}

// One deadline is fixed at the start and shared by the sending and every wait, so slow replies
// cannot add up to more than reply_timeout. Must run before the first read, which would otherwise
// take the replies for messages that tell nothing.
Status I3Source::handshake() {
    const auto deadline = Clock::now() + limits_.reply_timeout;
    // Workspaces and outputs are subscribed to separately so that a refusal of the second leaves
    // the first in force.
    const std::string requests =
        framed(kGetWorkspaces, "") + framed(kSubscribe, R"(["workspace"])") + framed(kSubscribe, R"(["output"])");
    auto sent = ipc::send_all(stream_.get(), requests, deadline);
    if (!sent) return forward_error(sent);
    if (!*sent) return fail("Timed out after {}ms sending the requests", limits_.reply_timeout.count());
    // The replies come in the order of the requests. An event may come
    // between the two subscriptions' replies; the ones after stay in the
    // socket for read.
    std::size_t subscriptions_answered = 0;
    // The workspaces' reply needs no count of its own: it was requested first, so it has been
    // handled by the time both subscriptions are answered.
    while (subscriptions_answered < 2) {
        auto message = take_message();
        if (!message) return forward_error(message);
        // Nothing complete has arrived yet. Waiting only after take_message comes back empty means
        // that messages already in the socket are used without a poll.
        if (!*message) {
            auto readable = util::wait_for_fd(stream_.get(), POLLIN, deadline);
            if (!readable) return forward_error(readable);
            if (!*readable) return fail("Timed out after {}ms waiting for the replies", limits_.reply_timeout.count());
            continue;
        }
        if ((*message)->type & kEventBit) {
            auto change = change_of(**message);
            if (!change) return forward_error(change);
            if (*change) initial_.push_back(std::move(**change));
            continue;
        }
        auto reply = parse_payload((*message)->payload, speaker_);
        if (!reply) return forward_error(reply);
        if ((*message)->type == kGetWorkspaces) {
            auto visible = visible_workspaces(*reply);
            if (!visible) return forward_error(visible, fmt::format("Failed to parse {} message", speaker_));
            // Goes in front of anything collected so far, so that the snapshot cannot override a
            // later event when the daemon applies the changes in order.
            initial_.insert(initial_.begin(), visible->begin(), visible->end());
        } else if ((*message)->type == kSubscribe) {
            const bool subscribed = reply->is_object() && flag(*reply, "success");
            // Without the workspace events there is nothing to follow; sway
            // before 1.8 has no output events, which the display tells too.
            if (!subscribed && subscriptions_answered == 0) return fail("Subscribe failed: {}", reply->dump());
            if (!subscribed) kLog.debug("{} sends no output events", speaker_);
            // The count also tells which subscription a reply belongs to: 0 is the workspace one,
            // 1 the output one. A refused output subscription is counted too, or the loop would
            // wait for a third reply until the deadline.
            ++subscriptions_answered;
        }
    }
    return {};
}

Result<std::optional<I3Source::Message>> I3Source::take_message() {
    for (;;) {
        // Works in two stages: until the header is whole only its 14 bytes are wanted, then the
        // length read from it is added. For a 20-byte payload the first recv asks for 14 bytes and
        // the next for 20, making 34; a payload of zero bytes is complete with the header. The
        // length is checked against the limit before any payload is read.
        std::size_t wanted = kHeaderBytes;
        if (partial_.size() >= kHeaderBytes) {
            const std::uint32_t length = read_u32(partial_, kMagic.size());
            if (length > limits_.max_message_bytes)
                return fail("{} sent a message of {} bytes, more than {}", speaker_, length, limits_.max_message_bytes);
            wanted += length;
        }
        if (partial_.size() == wanted) {
            Message message{read_u32(partial_, kMagic.size() + sizeof(std::uint32_t)), partial_.substr(kHeaderBytes)};
            // Swapping with an empty string gives the buffer back, whereas clear could keep the
            // capacity of one large message for the life of the connection.
            std::string().swap(partial_);
            return std::optional<Message>(std::move(message));
        }
        // Exactly what the message still needs: the next one stays in the
        // socket, so its descriptor stays readable for it.
        std::array<char, 8192> chunk{};
        const std::size_t asked = std::min(chunk.size(), wanted - partial_.size());
        const ssize_t got = ::recv(stream_.get(), chunk.data(), asked, MSG_DONTWAIT);
        if (got < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            if (code == EAGAIN || code == EWOULDBLOCK) return std::optional<Message>();
            return fail(errno_text(code));
        }
        if (got == 0) return fail("Connection closed");
        partial_.append(chunk.data(), static_cast<std::size_t>(got));
        // Checked as soon as 6 bytes are in, so a length is never taken from a header whose magic
        // was wrong.
        if (partial_.size() >= kMagic.size() && !partial_.starts_with(kMagic))
            return fail("{} sent something that is no IPC message", speaker_);
    }
}

Result<std::optional<Change>> I3Source::change_of(const Message& message) const {
    // Late replies and other events are dropped before parsing, so their payload is not even
    // required to be JSON.
    if (message.type != kWorkspaceEvent && message.type != kOutputEvent) return std::optional<Change>();
    auto event = parse_payload(message.payload, speaker_);
    if (!event) return forward_error(event);
    if (!event->is_object()) return fail("Failed to parse {} message: the event is no object", speaker_);
    const std::string change = event->value("change", "");
    if (message.type == kOutputEvent) {
        kLog.info("Output event: {}", change);
        // The name is left empty because the event is only taken as a sign that some output
        // changed.
        return std::optional<Change>(OutputChanged{"", OutputChanged::Action::Changed});
    }
    const auto current = event->find("current");
    // Only a focus change says what an output now shows; "current" may also be null, which the
    // object test turns into no change.
    if (change != "focus" || current == event->end() || !current->is_object()) return std::optional<Change>();
    WorkspaceShown shown = shown_from(*current);
    kLog.debug("Workspace focused: {} on {}", shown.workspace.name.value_or("?"), shown.output.value_or("?"));
    return std::optional<Change>(std::move(shown));
}

// Once lost_ is set it is never cleared, so each later call returns the same error without
// touching the socket. initial_ is emptied by the exchange and is therefore delivered once.
Result<std::vector<Change>> I3Source::read() {
    if (lost_) return std::unexpected(*lost_);
    std::vector<Change> changes = std::exchange(initial_, {});
    const auto lose = [&](Error error) -> Result<std::vector<Change>> {
        if (changes.empty()) return std::unexpected(std::move(error));
        // The connection is finished either way; shut down, its descriptor
        // stays readable, so the loop comes back at once for the error kept.
        lost_ = std::move(error);
        ::shutdown(stream_.get(), SHUT_RDWR);
        // The explicit move is needed because `changes` is captured by reference and would be
        // copied otherwise.
        return std::move(changes);
    };
    for (std::size_t taken = 0; taken < kMostEventsPerRead; ++taken) {
        auto message = take_message();
        if (!message) return lose(std::move(message.error()));
        // An empty result means the socket is drained for now; a partly received message waits in
        // partial_ for the next call.
        if (!*message) break;
        auto change = change_of(**message);
        if (!change) return lose(std::move(change.error()));
        if (*change) changes.push_back(std::move(**change));
    }
    return changes;
}

}  // namespace orvel::workspaces
