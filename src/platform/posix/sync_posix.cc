/*
 * Builds the lock, event, thread, sleep, processor count and tick functions on the C++ standard
 * library. An event is one flag with a mutex and a condition variable: set raises the flag and
 * wakes the waiters, and it stays up until reset, so a successful wait doesn't consume it. The
 * spinning wait polls the flag without the mutex, then falls back to the blocking wait.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#if defined(__linux__)
#include <sched.h>
#endif

#include "platform/platform.h"

namespace nuv::platform {

struct Lock::Impl {
    // Recursive, so the owning thread may lock again; it must unlock as many times.
    std::recursive_mutex mutex;
};

Lock::Lock() : impl_(std::make_unique<Impl>()) {}
Lock::~Lock() = default;
void Lock::lock() { impl_->mutex.lock(); }
void Lock::unlock() { impl_->mutex.unlock(); }

struct Event::Impl {
    mutable std::mutex mutex;
    std::condition_variable cv;
    // Written under mutex (so no waiter misses a set); read without it by a spin.
    std::atomic<bool> signalled{false};
};

Event::Event(bool signalled) : impl_(std::make_unique<Impl>()) { impl_->signalled = signalled; }
Event::~Event() = default;

void Event::set() {
    {
        std::lock_guard<std::mutex> guard(impl_->mutex);
        impl_->signalled.store(true, std::memory_order_release);
    }
    // Notified after the mutex is released, so woken waiters don't block on it straight away.
    impl_->cv.notify_all();
}

void Event::reset() {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->signalled.store(false, std::memory_order_relaxed);
}

bool Event::wait(int32_t ms) {
    std::unique_lock<std::mutex> guard(impl_->mutex);
    auto set = [this] { return impl_->signalled.load(std::memory_order_relaxed); };
    if (ms < 0) {
        impl_->cv.wait(guard, set);
        return true;
    }
    // The predicate absorbs spurious wakeups, and on a time-out its last value is the result; 0 ms
    // is a plain poll.
    return impl_->cv.wait_for(guard, std::chrono::milliseconds(ms), set);
}

bool Event::wait(int32_t ms, int32_t spin_us) {
    if (spin_us > 0 && ms != 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us);
        do {
            // The clock is read once per 16 polls, so the spin can slightly overrun its limit.
            for (int i = 0; i < 16; ++i) {
                if (impl_->signalled.load(std::memory_order_acquire)) return true;
                cpu_relax();
            }
        } while (std::chrono::steady_clock::now() < until);
    }
    return wait(ms);
}

bool Event::is_set() const {
    return impl_->signalled.load(std::memory_order_acquire);
}

bool start_detached_thread(std::function<void()> fn) {
    try {
        std::thread(std::move(fn)).detach();
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int processor_count() {
#if defined(__linux__)
    // The processors this process may use (a container's or taskset's share),
    // not every processor of the machine.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace nuv::platform

namespace nuv::platform {

uint32_t system_ticks() {
    // The cast wraps after 2^32 ms, about 49.7 days. Unsigned differences survive it: 5 -
    // 4294967290 gives 11.
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace nuv::platform
