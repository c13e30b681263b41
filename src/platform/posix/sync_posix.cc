#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace nuv::platform {

struct Lock::Impl {
    std::recursive_mutex mutex;
};

Lock::Lock() : impl_(std::make_unique<Impl>()) {}
Lock::~Lock() = default;
void Lock::lock() { impl_->mutex.lock(); }
void Lock::unlock() { impl_->mutex.unlock(); }

struct Event::Impl {
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
};

Event::Event(bool signalled) : impl_(std::make_unique<Impl>()) { impl_->signalled = signalled; }
Event::~Event() = default;

void Event::set() {
    {
        std::lock_guard<std::mutex> guard(impl_->mutex);
        impl_->signalled = true;
    }
    impl_->cv.notify_all();
}

void Event::reset() {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->signalled = false;
}

bool Event::wait(int32_t ms) {
    std::unique_lock<std::mutex> guard(impl_->mutex);
    if (ms < 0) {
        impl_->cv.wait(guard, [this] { return impl_->signalled; });
        return true;
    }
    return impl_->cv.wait_for(guard, std::chrono::milliseconds(ms), [this] { return impl_->signalled; });
}

bool Event::is_set() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->signalled;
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
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace nuv::platform

namespace nuv::platform {

uint32_t system_ticks() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace nuv::platform
