// The platform layer: the only code that knows the operating system. Two
// implementations, posix/ and win32/, behind this one interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/thread_annotations.h"

namespace nuv::platform {

// A lock that the thread holding it may take again (a critical section).
class NUV_CAPABILITY("mutex") Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    void lock() NUV_ACQUIRE();
    void unlock() NUV_RELEASE();
    // States, for the thread-safety analysis, that the calling thread holds
    // the lock: a function that its callers always call under it. Checks nothing.
    void held_by_caller() const NUV_ASSERT_CAPABILITY(this) {}

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class NUV_SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Lock &lock) NUV_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~LockGuard() NUV_RELEASE() { lock_.unlock(); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    Lock &lock_;
};

// Manual-reset event. wait(ms): 0 = test only, negative = forever. Returns
// whether the event was set when the wait ended.
class Event {
public:
    explicit Event(bool signalled = true);
    ~Event();
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;
    void set();
    void reset();
    bool wait(int32_t ms);
    // The same wait, but testing the event without blocking for up to spin_us
    // microseconds first: an event set within that time costs neither a sleep
    // nor a wake-up on another processor. spin_us <= 0 or ms == 0: wait(ms).
    bool wait(int32_t ms, int32_t spin_us);
    bool is_set() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One step of a busy wait: tells the processor we spin (cheaper for the
// other hardware thread of the core), never gives the processor away.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Starts fn on a new thread whose handle is dropped at once. False when the
// system refuses a thread.
bool start_detached_thread(std::function<void()> fn);

void sleep_ms(uint32_t ms);

// Milliseconds since an arbitrary start; wraps modulo 2^32.
uint32_t tick_ms();
// Replaces the tick source (tests use a hand-driven clock); null restores the
// system one. The source must be callable from any thread.
using TickSource = uint32_t (*)();
void set_tick_source(TickSource source);

// Unsigned difference now - then, safe across a wrap of the tick counter.
inline uint32_t ticks_between(uint32_t then, uint32_t now) { return now - then; }

int processor_count();

// Dynamic libraries. open() returns null on failure.
struct LibraryHandle;
LibraryHandle *open_library(const std::string &path);
void *find_symbol(LibraryHandle *lib, const char *name);
// Why the last open_library on this thread failed (the loader's own message),
// empty when it did not fail or the system gives none.
std::string last_library_error();
// Unloads a library that turned out unusable; null does nothing.
void close_library(LibraryHandle *lib);
const char *library_file_name(const char *base);  // "libX.so" / "X.dll"

// Folder of the module holding this code, and of the host executable; each
// ends without a separator; empty when unknown.
std::string module_directory();
std::string executable_directory();

// Modal warning (Windows) or one line "caption: text" on standard error.
void warning_box(const char *text, const char *caption);
// Tests capture warnings instead of printing them; null restores the default.
using WarningSink = void (*)(const char *text, const char *caption);
void set_warning_sink(WarningSink sink);

struct DateTime {
    int year, month, day, hour, minute, second;
};
// Accepts yyyy-mm-dd hh:mm:ss, yyyy-mm-dd hh:mm, yyyy-mm-dd and the same with
// '/'; fields range-checked (days per month, leap years). False for anything else.
bool parse_date(const char *text, DateTime &out);

constexpr char kPathSeparator =
#if defined(_WIN32)
    '\\';
#else
    '/';
#endif
constexpr char kOtherSlash = kPathSeparator == '/' ? '\\' : '/';

// One directory; true if it exists afterwards.
bool make_directory(const std::string &path);
// Moves a file; fails rather than replace an existing target.
bool move_no_replace(const std::string &from, const std::string &to);
bool remove_file(const std::string &path);
// Size in bytes, or -1 when the file cannot be examined.
int64_t file_size(const std::string &path);
// Raises the limit of open stdio streams (Windows: _setmaxstdio).
void raise_open_file_limit(int count);

}  // namespace nuv::platform
