// SIGINT / SIGTERM: a clean stop with exit 130 / 143 in every long command.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "cli.h"

namespace tessel_cli {

namespace {

// Set by the signal handler (the signal's number), read by every thread.
std::atomic<int> g_stop_signal{0};

extern "C" void on_stop_signal(int sig) { g_stop_signal.store(sig); }

// The blocking call under way, if any: what it is and how to undo its partial
// work. Written by the main thread, read by the watcher, guarded by mutex.
struct Blocking {
    std::mutex mutex;
    bool active = false;
    std::string what;
    std::function<void()> cleanup;
    Context *ctx = nullptr;
};
Blocking g_blocking;

[[noreturn]] void watch() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!g_stop_signal.load()) continue;
        std::lock_guard<std::mutex> guard(g_blocking.mutex);
        if (!g_blocking.active) continue;  // the main thread polls and stops by itself
        if (g_blocking.cleanup) g_blocking.cleanup();
        interrupted(*g_blocking.ctx, g_blocking.what);
        std::fflush(nullptr);
        std::_Exit(stop_status());
    }
}

}  // namespace

void install_stop_handlers(Context &) {
    static std::once_flag once;
    std::call_once(once, [] {
        std::signal(SIGINT, on_stop_signal);
        std::signal(SIGTERM, on_stop_signal);
        std::thread(watch).detach();
    });
}

bool stopped() { return g_stop_signal.load() != 0; }

int stop_status() {
    int sig = g_stop_signal.load();
    if (sig == 0) return 0;
    return sig == SIGINT ? kExitInterrupt : kExitTerminate;
}

int interrupted(Context &ctx, const std::string &what, const std::vector<Json> *partial) {
    const char *name = g_stop_signal.load() == SIGINT ? "SIGINT" : "SIGTERM";
    int status = stop_status();
    ctx.out.error(status, exit_kind(status), what + ": interrupted by " + name, nullptr, partial);
    return status;
}

bool sleep_unless_stopped(int64_t ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopped()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
    return false;
}

int32_t run_blocking(Context &ctx, const std::string &what, const std::function<int32_t()> &call,
                     const std::function<void()> &cleanup) {
    install_stop_handlers(ctx);
    {
        std::lock_guard<std::mutex> guard(g_blocking.mutex);
        g_blocking.active = true;
        g_blocking.what = what;
        g_blocking.cleanup = cleanup;
        g_blocking.ctx = &ctx;
    }
    int32_t r = call();
    std::lock_guard<std::mutex> guard(g_blocking.mutex);
    g_blocking.active = false;
    g_blocking.cleanup = nullptr;
    return r;
}

}  // namespace tessel_cli
