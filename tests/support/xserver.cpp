/*
 * Runs private Xvfb servers for tests and inspects them over a separate XCB connection. Starting a
 * server claims a display number through a lock file, spawns Xvfb with a pipe as its -displayfd,
 * and waits for a line on that pipe before handing the server out. The process handle, the claimed
 * number and the log file belong to one object: a kill followed by a restart reuses all but the
 * process, and destruction stops the process before it gives up the number. Failures come back as
 * values, with the Xvfb log as the cause when a server does not report itself ready.
 */
#include "support/xserver.hpp"

#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace orvel::testing {
namespace {

// Owns one descriptor, with -1 meaning none. Early returns in spawn() and launch() rely on the
// destructor to close what was already opened.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Fd() { reset(); }
    Fd& operator=(Fd&&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// XCB hands out replies allocated with malloc, so they must go back through free rather than
// delete.
template <class Reply>
struct FreeReply {
    void operator()(Reply* reply) const { std::free(reply); }
};
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply<Reply>>;

// The 1 is only_if_exists: the lookup does not create the atom, so looking for a name leaves the
// server unchanged. A name nobody has interned and a failed request both come back as XCB_NONE.
xcb_atom_t find_atom(xcb_connection_t* link, std::string_view name) {
    ReplyPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        link, xcb_intern_atom(link, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : XCB_NONE;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& extra_environment, const std::string& log_path,
                                         int inherited_fd, bool own_process_group) {
    if (argv.empty()) return fail("nothing to run");
    // Everything the child needs is prepared here: after fork only
    // async-signal-safe calls are allowed.
    std::vector<char*> arguments;
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    std::vector<std::string> environment_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        // The name is compared with its '=' included, so an extra "DISPLAY=:600" replaces
        // "DISPLAY=:0" but leaves a variable such as "DISPLAY_MODE=x" alone.
        const bool overridden = std::ranges::any_of(extra_environment, [&](const std::string& extra) {
            const auto name = extra.substr(0, extra.find('=') + 1);
            return variable.starts_with(name);
        });
        if (!overridden) environment_text.emplace_back(variable);
    }
    environment_text.insert(environment_text.end(), extra_environment.begin(), extra_environment.end());
    // The pointers are taken only once environment_text has its final size, because a growing
    // vector would move its strings and leave them dangling.
    std::vector<char*> environment;
    for (auto& variable : environment_text) environment.push_back(variable.data());
    environment.push_back(nullptr);

    // O_APPEND keeps the output of earlier runs when a restarted server is given the same log, and
    // lets stdout and stderr share the file without overwriting each other.
    Fd output(
        ::open(log_path.empty() ? "/dev/null" : log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (output.get() < 0) return fail_with_cause("Failed to open " + log_path, errno_text(errno));
    Fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (input.get() < 0) return fail_with_cause("Failed to open /dev/null", errno_text(errno));

    // Taken before the fork, for the child to compare with. If the parent dies before the child
    // has called prctl, no death signal will follow; the child then sees a different parent pid
    // and exits by itself.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return fail_with_cause("Failed to fork", errno_text(errno));
    if (pid == 0) {
        // Dies with the test process even when that one crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (own_process_group) ::setpgid(0, 0);
        ::dup2(input.get(), STDIN_FILENO);
        ::dup2(output.get(), STDOUT_FILENO);
        ::dup2(output.get(), STDERR_FILENO);
        // Close-on-exec is cleared in the child's copy of the descriptor table only, so the
        // descriptor survives this exec while the parent's own stays marked.
        if (inherited_fd >= 0) ::fcntl(inherited_fd, F_SETFD, 0);
        ::execvpe(arguments[0], arguments.data(), environment.data());
        ::_exit(127);
    }
    // Set from both sides, so that the group exists before either goes on.
    if (own_process_group) ::setpgid(pid, pid);
    return ChildProcess(pid, own_process_group);
}

// The child held so far is stopped first, which can block for the default grace period. Without
// the self-assignment check an object would kill its own child.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        own_process_group_ = other.own_process_group_;
    }
    return *this;
}

// Also reaps: once waitpid has collected the child, its number may be reused by the system, so
// pid_ is dropped at once and cannot be signalled again. ECHILD means there is no such child left
// to wait for, which counts as ended too.
bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
        pid_ = -1;
        return false;
    }
    return true;
}

// A negative pid addresses a process group. Callers must check that pid_ is positive first, since
// kill() gives -1 the special meaning of every process it may signal.
void ChildProcess::signal(int signal) const { ::kill(own_process_group_ ? -pid_ : pid_, signal); }

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    // Kept aside because running() resets pid_ to -1 when it reaps the child, and the group still
    // has to be addressed afterwards.
    const pid_t child = pid_;
    signal(SIGTERM);
    // A false result means the last poll still found the child, so pid_ is valid for the SIGKILL.
    // The waitpid below then blocks until the child is reaped, retrying when a signal interrupts
    // it.
    if (!wait_until([this] { return !running(); }, grace)) {
        signal(SIGKILL);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // What the leader started and left behind goes too.
    if (own_process_group_) ::kill(-child, SIGKILL);
    pid_ = -1;
}

XServer::XServer(XServerOptions options) : options_(std::move(options)) {}

// The server goes before its lock, so the number is not offered to another test process while this
// server may still be listening on it. The log path is empty if start() failed before creating the
// file.
XServer::~XServer() {
    process_.stop();
    release_display_number();
    if (!log_path_.empty()) ::unlink(log_path_.c_str());
}

// An X server started with -displayfd takes the lowest display number
// whose sockets are free and writes no lock file; the servers of the
// window-manager and dummy-driver tests start that way. A server that is
// to be restarted on its number must not leave it free for one of them to
// take in between, so ours live far above where those servers count to,
// on numbers the test processes share out among themselves by lock file.
constexpr int kFirstOwnDisplay = 600;
constexpr int kLastOwnDisplay = 30000;

Result<std::unique_ptr<XServer>> XServer::start(XServerOptions options) {
    std::unique_ptr<XServer> server(new XServer(std::move(options)));
    char log_template[] = "/tmp/orvel-xvfb-XXXXXX";
    const int log_fd = ::mkstemp(log_template);
    if (log_fd < 0) return fail_with_cause("Failed to create the Xvfb log", errno_text(errno));
    ::close(log_fd);
    // Recorded right away, so that the destructor removes the log on each later failure as well.
    server->log_path_ = log_template;
    // Neighbouring test processes start near the same number; starting from
    // one picked by our pid spreads them out.
    const int span = kLastOwnDisplay - kFirstOwnDisplay;
    // With a span of 29400, pid 40000 gives offset 10600 and the search begins at display 11200.
    // The modulo in the loop wraps it round: after 29999 comes 600.
    const int offset = static_cast<int>(::getpid() % span);
    Status started = fail("No display number from {} to {} was free", kFirstOwnDisplay, kLastOwnDisplay);
    for (int step = 0; step < span; ++step) {
        if (!server->claim_display_number(kFirstOwnDisplay + (offset + step) % span)) continue;
        started = server->launch();
        if (started) return server;
        // Someone's server listens there without a lock file of ours.
        server->release_display_number();
    }
    // The error is that of the last failed launch, or the initial "no display number" message if
    // no number could be claimed at all.
    return std::unexpected(std::move(started.error()));
}

// The lock file is made whole in one step (written aside, then linked into
// place), so a process reading it never finds it empty.
bool XServer::claim_display_number(int number) {
    // Set before the outcome is known, so after a failed claim number_ names a display that
    // belongs to someone else; holds_lock_ tells the two cases apart.
    number_ = number;
    display_ = fmt::format(":{}", number);
    const std::string lock = lock_path();
    const std::string draft = fmt::format("{}.{}", lock, ::getpid());
    write_file(draft, fmt::format("{:>10}\n", ::getpid()));
    // link() fails if the target exists, so of several processes racing for a number exactly one
    // succeeds. The pid in the draft's name keeps their drafts apart.
    holds_lock_ = ::link(draft.c_str(), lock.c_str()) == 0;
    ::unlink(draft.c_str());
    return holds_lock_;
}

std::string XServer::lock_path() const { return fmt::format("/tmp/.X{}-lock", number_); }

// Does nothing unless the lock is ours, which protects another process's lock file after a failed
// claim and makes a second call harmless.
void XServer::release_display_number() {
    if (!holds_lock_) return;
    ::unlink(lock_path().c_str());
    holds_lock_ = false;
}

// The number stays claimed, so no other test's server takes it meanwhile.
void XServer::kill() { process_.stop(); }

// Tries up to ten launches with a 300 ms pause after each failure and returns the last error if
// none succeeds. The display string does not change, so clients can reconnect to the same name.
Status XServer::restart() {
    process_.stop();
    Status started;
    // The killed server's sockets may take a moment to go on a busy machine.
    for (int attempt = 0; attempt < 10; ++attempt) {
        started = launch();
        if (started) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return started;
}

Status XServer::launch() {
    int ends[2];
    // Both ends start as close-on-exec; spawn() lifts that for the write end alone, so Xvfb does
    // not inherit the read end.
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail_with_cause("Failed to create a pipe", errno_text(errno));
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);

    // With an explicit number -displayfd only tells when the server accepts
    // connections. The lock file is ours (-nolock), held across restarts.
    std::vector<std::string> argv{"Xvfb", display_, "-nolock"};
    argv.insert(argv.end(), {"-displayfd", std::to_string(write_end.get()), "-noreset", "-nolisten", "tcp", "-screen",
                             "0", fmt::format("{}x{}x24", options_.width, options_.height)});
    argv.insert(argv.end(), options_.extra_arguments.begin(), options_.extra_arguments.end());

    auto child = ChildProcess::spawn(argv, {}, log_path_, write_end.get());
    if (!child) return std::unexpected(std::move(child.error()));
    // Our copy of the write end has to go, or the pipe would never reach end of file: an Xvfb that
    // exits early would then be noticed only after the full 20 seconds.
    write_end.reset();

    const auto line = read_line(read_end.get(), std::chrono::seconds(20));
    if (!line || line->empty()) {
        child->stop();
        return fail_with_cause("Xvfb did not report a display", read_file(log_path_));
    }
    // Only a server that has reported itself ready is stored. The moved-from child holds pid -1,
    // so its destructor leaves the running server alone.
    process_ = std::move(*child);
    return {};
}

ScopedDisplay::ScopedDisplay(const std::optional<std::string>& display) {
    // Copied into a string, because the pointer from getenv may not outlive the setenv or unsetenv
    // that follows. An unset variable leaves previous_ empty, which the destructor tells apart
    // from a DISPLAY set to an empty string.
    if (const char* old = std::getenv("DISPLAY")) previous_ = old;
    if (display) {
        ::setenv("DISPLAY", display->c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

ScopedDisplay::~ScopedDisplay() {
    if (previous_) {
        ::setenv("DISPLAY", previous_->c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

Result<XClient> XClient::connect(const std::string& display) {
    XClient client;
    int screen_number = 0;
    client.link_.reset(xcb_connect(display.c_str(), &screen_number));
    // xcb_connect reports failure through the connection object rather than a null pointer, and
    // even a failed connection must be disconnected, which link_ does on return.
    if (const int code = xcb_connection_has_error(client.link_.get()); code != 0) {
        return fail("Test client cannot connect to {}: error {}", display, code);
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(client.link_.get()));
    // The screen number comes from the display string: ":600" means screen 0 and needs no step,
    // ":600.1" takes one.
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
    client.root_ = screens.data->root;
    client.width_ = screens.data->width_in_pixels;
    client.height_ = screens.data->height_in_pixels;
    return client;
}

Result<media::RgbaImage> XClient::read_pixels(xcb_drawable_t drawable, std::uint16_t width, std::uint16_t height) {
    xcb_connection_t* link = link_.get();
    xcb_generic_error_t* error = nullptr;
    ReplyPtr<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        link, xcb_get_image(link, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0, width, height, ~0u), &error));
    if (!reply) {
        // Without an error object the server sent no answer, as when the connection broke; -1
        // stands for that case.
        const int code = error ? error->error_code : -1;
        std::free(error);
        return fail("GetImage of 0x{:x} failed: error {}", drawable, code);
    }
    // Widened before multiplying: 65535 x 65535 does not fit in a 32-bit int.
    const std::size_t pixels = std::size_t{width} * height;
    // Depth 24 on Xvfb is 32 bits per pixel, blue in the lowest byte.
    if (reply->depth != 24 || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) != pixels * 4) {
        return fail("GetImage returned depth {} and {} bytes", reply->depth, xcb_get_image_data_length(reply.get()));
    }
    const std::uint8_t* data = xcb_get_image_data(reply.get());
    media::RgbaImage image{width, height, std::vector<std::uint8_t>(pixels * 4)};
    // Swaps red and blue and ignores the fourth byte: 10 20 30 00 from the server becomes 30 20 10
    // FF.
    for (std::size_t i = 0; i < pixels; ++i) {
        image.pixels[i * 4 + 0] = data[i * 4 + 2];
        image.pixels[i * 4 + 1] = data[i * 4 + 1];
        image.pixels[i * 4 + 2] = data[i * 4 + 0];
        image.pixels[i * 4 + 3] = 0xFF;
    }
    return image;
}

std::optional<xcb_pixmap_t> XClient::read_pixmap_property(std::string_view name) {
    xcb_connection_t* link = link_.get();
    const xcb_atom_t atom = find_atom(link, name);
    if (atom == XCB_NONE) return std::nullopt;
    ReplyPtr<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(link, xcb_get_property(link, 0, root_, atom, XCB_ATOM_ANY, 0, 16), nullptr));
    // The request asks for up to 16 32-bit units, so a property holding several ids shows a
    // value_len above 1 and is rejected instead of being cut to its first. A missing property has
    // type None and fails the type check.
    if (!reply || reply->type != XCB_ATOM_PIXMAP || reply->format != 32 || reply->value_len != 1) return std::nullopt;
    xcb_pixmap_t pixmap;
    std::memcpy(&pixmap, xcb_get_property_value(reply.get()), sizeof pixmap);
    return pixmap;
}

bool XClient::pixmap_exists(xcb_pixmap_t pixmap) {
    xcb_connection_t* link = link_.get();
    xcb_generic_error_t* error = nullptr;
    ReplyPtr<xcb_get_geometry_reply_t> reply(xcb_get_geometry_reply(link, xcb_get_geometry(link, pixmap), &error));
    std::free(error);
    return reply != nullptr;
}

bool XClient::selection_owned(std::string_view name) {
    xcb_connection_t* link = link_.get();
    const xcb_atom_t atom = find_atom(link, name);
    // A selection is named by an atom, so a name never interned cannot have an owner.
    if (atom == XCB_NONE) return false;
    ReplyPtr<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(link, xcb_get_selection_owner(link, atom), nullptr));
    return reply && reply->owner != XCB_NONE;
}

// The server handles one connection's requests in order, so a reply to this cheap query proves
// that those sent earlier are done. False means that no reply came.
bool sync(xcb_connection_t* link) {
    ReplyPtr<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(link, xcb_get_input_focus(link), nullptr));
    return reply != nullptr;
}

void sleep_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Reads byte by byte so that nothing after the newline is consumed. An interrupted call goes round
// again with the time left recomputed from the fixed deadline, so signals cannot stretch the
// timeout. Text without a closing newline is dropped at end of file.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char c;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

}  // namespace orvel::testing
