#include "link/terminal_pool.h"

#include <algorithm>

#include "link/terminal.h"

#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <queue>
#include <thread>
#endif

namespace nuv::link {

#if defined(__linux__)
namespace {

constexpr int kEvents = 256;          // readable sockets taken per wait
constexpr int kTimersPerTurn = 2048;  // due timers run before the sockets are looked at again
constexpr uint64_t kWakeTag = ~uint64_t{0};
using Clock = std::chrono::steady_clock;

uint64_t tag_of(uint32_t slot, uint32_t generation) {
    return uint64_t{generation} << 32 | slot;
}

}  // namespace

// One thread, its epoll set and its timer heap. A terminal is known by its
// slot and the slot's generation, so an event or timer of a terminal that
// left (and whose slot went to another) is recognised as stale and dropped.
struct TerminalPool::Loop {
    struct Slot {
        Terminal *terminal = nullptr;
        uint32_t generation = 0;
        // The earliest timer in the heap for this slot; a popped timer that is
        // not it is stale (a later deadline that an earlier one overtook).
        Clock::time_point scheduled = Clock::time_point::max();
    };
    struct Timer {
        Clock::time_point due;
        uint32_t slot;
        uint32_t generation;
        bool operator>(const Timer &other) const { return due > other.due; }
    };

    // Constant after construction.
    int epoll = -1;
    int wake = -1;  // an eventfd: another thread scheduled an earlier deadline, or stop
    std::thread thread;

    std::atomic<bool> stopping{false};
    // Guarded by mutex, which is never held while a terminal's work runs.
    std::mutex mutex;
    std::condition_variable left;  // current moved off a terminal
    std::vector<Slot> slots;
    std::vector<uint32_t> free_slots;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
    size_t attached = 0;
    const Terminal *current = nullptr;  // whose work the thread runs now
    // What the thread's wait ends at; min() while it is awake (then a new
    // deadline is seen before the next wait and nobody needs to wake it).
    Clock::time_point sleeping_until = Clock::time_point::min();

    Loop() {
        epoll = epoll_create1(EPOLL_CLOEXEC);
        wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epoll < 0 || wake < 0) return;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = kWakeTag;
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &e) != 0) return;
        thread = std::thread([this] { run(); });
    }
    ~Loop() {
        stop();
        if (wake >= 0) ::close(wake);
        if (epoll >= 0) ::close(epoll);
    }
    bool running() const { return thread.joinable() && !stopping.load(); }

    void stop() {
        stopping.store(true);
        poke();
        if (thread.joinable()) thread.join();
        std::lock_guard<std::mutex> guard(mutex);
        sleeping_until = Clock::time_point::min();
    }
    void poke() const {
        const uint64_t one = 1;
        if (wake >= 0 && ::write(wake, &one, sizeof one) < 0) {
            // Full counter: a wake-up is pending already.
        }
    }

    // The caller holds mutex.
    void push_locked(uint32_t slot, uint32_t generation, Clock::time_point due) {
        if (due == Clock::time_point::max() || slot >= slots.size()) return;
        Slot &s = slots[slot];
        if (s.generation != generation || !s.terminal || due >= s.scheduled) return;
        s.scheduled = due;
        timers.push({due, slot, generation});
        if (due < sleeping_until) {
            sleeping_until = Clock::time_point::min();
            poke();
        }
    }

    // The terminal's readable socket or due timers; then its next deadline.
    void work(uint32_t slot, uint32_t generation, bool readable, std::vector<uint8_t> &buffer) {
        Terminal *terminal = nullptr;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (slot >= slots.size() || slots[slot].generation != generation || !slots[slot].terminal) return;
            terminal = slots[slot].terminal;
            current = terminal;
        }
        const Clock::time_point due = terminal->pool_work(readable, buffer.data(), buffer.size());
        std::lock_guard<std::mutex> guard(mutex);
        current = nullptr;
        left.notify_all();
        push_locked(slot, generation, due);
    }

    void run() {
        std::vector<uint8_t> buffer(kMaxDatagram + 1);
        epoll_event events[kEvents];
        while (!stopping.load()) {
            int timeout = -1;
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (!timers.empty()) {
                    const auto wait = timers.top().due - Clock::now();
                    // Rounded up: waking before the deadline would find nothing due and wait again.
                    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
                    timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
                    sleeping_until = timers.top().due;
                } else {
                    sleeping_until = Clock::time_point::max();
                }
            }
            const int n = epoll_wait(epoll, events, kEvents, timeout);
            {
                std::lock_guard<std::mutex> guard(mutex);
                sleeping_until = Clock::time_point::min();
            }
            if (stopping.load()) break;
            for (int i = 0; i < n; ++i) {
                const uint64_t tag = events[i].data.u64;
                if (tag == kWakeTag) {
                    uint64_t count = 0;
                    if (::read(wake, &count, sizeof count) < 0) {
                        // Already read by an earlier event of this turn.
                    }
                    continue;
                }
                work(static_cast<uint32_t>(tag), static_cast<uint32_t>(tag >> 32), true, buffer);
            }
            const auto now = Clock::now();
            for (int k = 0; k < kTimersPerTurn && !stopping.load(); ++k) {
                Timer timer{};
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    if (timers.empty() || timers.top().due > now) break;
                    timer = timers.top();
                    timers.pop();
                    Slot &s = slots[timer.slot];
                    if (s.generation != timer.generation || s.scheduled != timer.due) continue;
                    s.scheduled = Clock::time_point::max();
                }
                work(timer.slot, timer.generation, false, buffer);
            }
        }
    }
};

TerminalPool::TerminalPool(int threads) {
    for (int i = 0; i < std::max(threads, 1); ++i) loops_.push_back(std::make_unique<Loop>());
}

TerminalPool::~TerminalPool() {
    stop();
}

bool TerminalPool::shared_threads() {
    return true;
}

void TerminalPool::stop() {
    for (auto &loop : loops_) loop->stop();
}

size_t TerminalPool::size() const {
    size_t n = 0;
    for (auto &loop : loops_) {
        std::lock_guard<std::mutex> guard(loop->mutex);
        n += loop->attached;
    }
    return n;
}

bool TerminalPool::attach(Terminal &terminal, std::string &error) {
    Loop *best = nullptr;
    size_t best_index = 0;
    for (size_t i = 0; i < loops_.size(); ++i) {
        Loop &loop = *loops_[i];
        if (!loop.running()) continue;
        std::lock_guard<std::mutex> guard(loop.mutex);
        if (!best || loop.attached < best->attached) {
            best = &loop;
            best_index = i;
        }
    }
    if (!best) {
        error = loops_.empty() || loops_.front()->epoll < 0 ? "the terminal pool has no epoll: " +
                                                                  std::string(std::strerror(errno))
                                                            : "the terminal pool is stopped";
        return false;
    }
    std::lock_guard<std::mutex> guard(best->mutex);
    uint32_t slot;
    if (!best->free_slots.empty()) {
        slot = best->free_slots.back();
        best->free_slots.pop_back();
    } else {
        slot = static_cast<uint32_t>(best->slots.size());
        best->slots.emplace_back();
    }
    Loop::Slot &s = best->slots[slot];
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = tag_of(slot, s.generation);
    if (epoll_ctl(best->epoll, EPOLL_CTL_ADD, static_cast<int>(terminal.socket_.native_handle()), &e) != 0) {
        error = std::string("the terminal pool cannot watch the socket: ") + std::strerror(errno);
        best->free_slots.push_back(slot);
        return false;
    }
    s.terminal = &terminal;
    s.scheduled = Clock::time_point::max();
    ++best->attached;
    terminal.pool_loop_ = best_index;
    terminal.pool_slot_ = slot;
    terminal.pool_generation_ = s.generation;
    return true;
}

void TerminalPool::detach(Terminal &terminal) {
    Loop &loop = *loops_.at(terminal.pool_loop_);
    std::unique_lock<std::mutex> lock(loop.mutex);
    const uint32_t slot = terminal.pool_slot_;
    if (slot < loop.slots.size() && loop.slots[slot].terminal == &terminal &&
        loop.slots[slot].generation == terminal.pool_generation_) {
        epoll_ctl(loop.epoll, EPOLL_CTL_DEL, static_cast<int>(terminal.socket_.native_handle()), nullptr);
        Loop::Slot &s = loop.slots[slot];
        s.terminal = nullptr;
        ++s.generation;  // its events and timers still queued are stale now
        s.scheduled = Clock::time_point::max();
        loop.free_slots.push_back(slot);
        --loop.attached;
    }
    loop.left.wait(lock, [&] { return loop.current != &terminal; });
}

void TerminalPool::schedule(const Terminal &terminal, Clock::time_point due) {
    Loop &loop = *loops_.at(terminal.pool_loop_);
    std::lock_guard<std::mutex> guard(loop.mutex);
    loop.push_locked(terminal.pool_slot_, terminal.pool_generation_, due);
}

#else  // no epoll: every terminal keeps its own thread

struct TerminalPool::Loop {};

TerminalPool::TerminalPool(int) {}
TerminalPool::~TerminalPool() = default;
bool TerminalPool::shared_threads() {
    return false;
}
void TerminalPool::stop() {}
size_t TerminalPool::size() const {
    return 0;
}
bool TerminalPool::attach(Terminal &, std::string &error) {
    error = "terminal pools need epoll";
    return false;
}
void TerminalPool::detach(Terminal &) {}
void TerminalPool::schedule(const Terminal &, Clock::time_point) {}

#endif

}  // namespace nuv::link
