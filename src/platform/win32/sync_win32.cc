// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <chrono>
#include <new>

#include "platform/platform.h"

namespace nuv::platform {

struct Lock::Impl {
    // The owning thread may enter again, and must leave once per entry.
    CRITICAL_SECTION section;
};

Lock::Lock() : impl_(std::make_unique<Impl>()) {
    InitializeCriticalSection(&impl_->section);
}
Lock::~Lock() {
    DeleteCriticalSection(&impl_->section);
}
void Lock::lock() {
    EnterCriticalSection(&impl_->section);
}
void Lock::unlock() {
    LeaveCriticalSection(&impl_->section);
}

struct Event::Impl {
    HANDLE handle = nullptr;
};

Event::Event(bool signalled) : impl_(std::make_unique<Impl>()) {
    // The first TRUE makes it manual-reset: one set releases all waiters, and the event stays set
    // until reset, so polling it changes nothing.
    impl_->handle = CreateEventA(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr);
    // Without an event handle every wait would return at once and look like a
    // set event: refuse to go on instead.
    if (!impl_->handle) throw std::bad_alloc();
}

Event::~Event() {
    CloseHandle(impl_->handle);
}
void Event::set() {
    SetEvent(impl_->handle);
}
void Event::reset() {
    ResetEvent(impl_->handle);
}

bool Event::wait(int32_t ms) {
    // INFINITE is 0xFFFFFFFF, which no non-negative int32_t converts to, so a long finite wait
    // can't turn endless.
    DWORD limit = ms < 0 ? INFINITE : static_cast<DWORD>(ms);
    return WaitForSingleObject(impl_->handle, limit) == WAIT_OBJECT_0;
}

bool Event::wait(int32_t ms, int32_t spin_us) {
    if (spin_us > 0 && ms != 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us);
        do {
            // A zero time-out only polls; acquiring nothing, it leaves the event set for other
            // waiters.
            if (WaitForSingleObject(impl_->handle, 0) == WAIT_OBJECT_0) return true;
            cpu_relax();
        } while (std::chrono::steady_clock::now() < until);
    }
    // The blocking wait gets the full ms again, so wait(10, 500) can take about 10.5 ms.
    return wait(ms);
}

bool Event::is_set() const {
    return WaitForSingleObject(impl_->handle, 0) == WAIT_OBJECT_0;
}

namespace {

DWORD WINAPI thread_main(LPVOID arg) {
    // Takes over the heap copy made by start_detached_thread and frees it once the function
    // returns.
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()> *>(arg));
    (*fn)();
    return 0;
}

}  // namespace

bool start_detached_thread(std::function<void()> fn) {
    auto *owned = new (std::nothrow) std::function<void()>(std::move(fn));
    if (!owned) return false;
    HANDLE h = CreateThread(nullptr, 0, thread_main, owned, 0, nullptr);
    if (!h) {
        // No thread started, so thread_main will not free the copy; it is still owned here.
        delete owned;
        return false;
    }
    // Closing the handle doesn't stop the thread; it only gives up the means to wait for it.
    CloseHandle(h);
    return true;
}

void sleep_ms(uint32_t ms) {
    Sleep(ms);
}

int processor_count() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors == 0 ? 1 : static_cast<int>(info.dwNumberOfProcessors);
}

uint32_t system_ticks() {
    // Wraps to 0 after about 49.7 days of uptime, so compare ticks by unsigned difference.
    return GetTickCount();
}

}  // namespace nuv::platform
