/*
 * Waits in poll for descriptors and deadlines and calls the handlers registered for them, one turn
 * after another. A turn runs the hooks, builds the poll set afresh from the sources, sleeps until
 * something is ready or the soonest deadline comes, and then serves the sources in the order they
 * were registered. Descriptors and deadlines are asked for through callbacks on each turn, so
 * their owners can change them without registering again. The slice of the poll set that a source
 * remembers holds for that turn alone.
 */
#include "util/event_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <type_traits>

#include "util/log.hpp"

namespace orvel::util {
namespace {

constexpr log::Target kLog{"orvel::util::event_loop"};

// Joins several lambdas into one visitor, so that std::visit picks the one for the source's kind;
// a kind without a matching lambda does not compile.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// A deadline equal to the present moment counts as passed, in step with poll_timeout, which does
// not wait for it either.
bool passed(const EventLoop::Deadline& deadline) { return deadline && *deadline <= EventLoop::Clock::now(); }

}  // namespace

// The result is in poll's terms: -1 waits without limit, 0 returns at once. A wait is rounded up,
// since 0.4 ms cut down to 0 would keep the loop spinning until the deadline. One longer than
// kLongestWait is cut short; the loop then wakes, finds nothing due and sleeps again.
int poll_timeout(EventLoop::Clock::time_point now, EventLoop::Deadline deadline) {
    if (!deadline) return -1;
    if (*deadline <= now) return 0;
    const auto wait = std::min<EventLoop::Clock::duration>(*deadline - now, EventLoop::kLongestWait);
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

void EventLoop::watch(std::function<int()> fd, short events, std::function<void(short revents)> handler) {
    sources_.push_back(Source{Descriptor{std::move(fd), events, std::move(handler)}});
}

void EventLoop::watch_set(std::function<void(std::vector<pollfd>&)> append, std::function<Deadline()> deadline,
                          std::function<void(std::span<const pollfd>)> handler) {
    sources_.push_back(Source{DescriptorSet{std::move(append), std::move(deadline), std::move(handler)}});
}

void EventLoop::at(std::function<Deadline()> deadline, std::function<void()> handler) {
    sources_.push_back(Source{Timer{std::move(deadline), std::move(handler)}});
}

void EventLoop::before_sleep(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }

EventLoop::Deadline EventLoop::soonest_deadline() {
    Deadline soonest;
    const auto consider = [&](const std::function<Deadline()>& deadline) {
        // A descriptor set may be registered without a deadline callback, and calling an empty
        // std::function would throw.
        if (!deadline) return;
        const Deadline due = deadline();
        if (due && (!soonest || *due < *soonest)) soonest = due;
    };
    for (const Source& source : sources_) {
        if (const auto* set = std::get_if<DescriptorSet>(&source.kind))
            consider(set->deadline);
        else if (const auto* timer = std::get_if<Timer>(&source.kind))
            consider(timer->deadline);
    }
    return soonest;
}

Status EventLoop::turn() {
    // Hooks and handlers may register sources; those wait for the next turn,
    // as they have no place in this turn's poll set.
    for (std::size_t index = 0, count = hooks_.size(); index < count && !stopped_; ++index) hooks_[index]();
    // A hook may have stopped the loop; going on to poll could then sleep with nothing left to
    // wake it.
    if (stopped_) return {};

    polled_.clear();
    const std::size_t count = sources_.size();
    for (std::size_t index = 0; index < count; ++index) {
        Source& source = sources_[index];
        // Kept as an index, not a pointer, because sources added after this one can make `polled_`
        // reallocate.
        source.first = polled_.size();
        std::visit(Overloaded{[&](Descriptor& descriptor) {
                                  descriptor.polled = descriptor.fd();
                                  // poll skips a negative descriptor and reports nothing for it.
                                  polled_.push_back(pollfd{descriptor.polled, descriptor.events, 0});
                              },
                              [&](DescriptorSet& set) { set.append(polled_); }, [](Timer&) {}},
                   source.kind);
        source.count = polled_.size() - source.first;
    }

    // Worked out after the hooks and descriptor callbacks have run, so that a deadline they set or
    // move is taken into account.
    const int timeout = poll_timeout(Clock::now(), soonest_deadline());
    if (::poll(polled_.data(), polled_.size(), timeout) < 0) {
        // A signal cut the wait short and no results can be used; the next turn builds the set and
        // the timeout anew.
        if (errno == EINTR) return {};
        return fail_with_cause("Event loop wait failed", errno_text(errno));
    }
    for (std::size_t index = 0; index < count && !stopped_; ++index) serve(sources_[index]);
    return {};
}

void EventLoop::serve(Source& source) {
    const std::span<const pollfd> entries(polled_.data() + source.first, source.count);
    std::visit(Overloaded{[&](Descriptor& descriptor) {
                              const short revents = entries.front().revents;
                              // A handler served earlier in this turn may have closed or replaced
                              // the descriptor. If 7 was polled and the callback now gives -1, the
                              // events belong to the old one and are dropped.
                              if (revents == 0 || descriptor.fd() != descriptor.polled) return;
                              descriptor.handler(revents);
                          },
                          [&](DescriptorSet& set) {
                              const bool events =
                                  std::ranges::any_of(entries, [](const pollfd& entry) { return entry.revents != 0; });
                              // The handler gets the set's whole slice, idle entries included, and
                              // after a mere deadline it may find no events in it at all.
                              if (events || (set.deadline && passed(set.deadline()))) set.handler(entries);
                          },
                          [](Timer& timer) {
                              // The loop does not clear a deadline: a handler that leaves it in
                              // the past is called again on the next turn.
                              if (passed(timer.deadline())) timer.handler();
                          }},
               source.kind);
}

void EventLoop::run() {
    while (!stopped_) {
        if (auto turned = turn(); !turned) kLog.warn("{}", turned.error().one_line());
    }
}

}  // namespace orvel::util
