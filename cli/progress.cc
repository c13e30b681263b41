// The progress bar of transfers: drawn on standard error only when it is a
// terminal and the output is for people.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "cli.h"

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define STDERR_FILENO 2
#else
#include <unistd.h>
#endif

namespace tessel_cli {

// Units step by 1000, not 1024: 1500 gives "1.5 kB".
std::string size_text(double b) {
    char buf[32];
    if (b < 1000) std::snprintf(buf, sizeof buf, "%.0f B", b);
    else if (b < 1e6) std::snprintf(buf, sizeof buf, "%.1f kB", b / 1e3);
    else if (b < 1e9) std::snprintf(buf, sizeof buf, "%.1f MB", b / 1e6);
    else std::snprintf(buf, sizeof buf, "%.2f GB", b / 1e9);
    return buf;
}

namespace {

std::string clock_text(double seconds) {
    // The added half rounds to the nearest second: 89.6 becomes 90, shown as "01:30".
    long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%02ld:%02ld", s / 60, s % 60);
    return buf;
}

}  // namespace

struct Progress::Impl {
    std::atomic<bool> done{false};
    std::thread thread;
};

// position is called on the drawing thread about ten times a second, so it must be fit to run
// beside the transfer, and what it refers to must live until the destructor returns.
Progress::Progress(Context &ctx, std::string label, int64_t total, std::function<int64_t()> position)
    : impl_(new Impl) {
    if (ctx.out.json() || !isatty(STDERR_FILENO)) return;
    impl_->thread = std::thread([this, label = std::move(label), total, position = std::move(position)] {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        int64_t last = 0;
        while (!impl_->done.load()) {
            int64_t at = position();
            // A negative position keeps the last known value on show.
            if (at >= 0) last = at;
            double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            double rate = elapsed > 0.05 ? static_cast<double>(last) / elapsed : 0;
            std::string line;
            if (total > 0) {
                // min holds pct at 100 when more than total has moved, so 24 - filled stays at
                // zero or above. For 50 of 200, pct is 25 and 25 * 24 / 100 gives 6 marks.
                int pct = static_cast<int>(100 * std::min(last, total) / total);
                int filled = pct * 24 / 100;
                line = label + " [" + std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(24 - filled), ' ') + "] " + std::to_string(pct) + "% " +
                       size_text(static_cast<double>(last)) + " of " + size_text(static_cast<double>(total));
                if (rate > 0)
                    line += ", " + size_text(rate) + "/s, " +
                            clock_text(static_cast<double>(total - std::min(last, total)) / rate) + " left";
            } else {
                line = label + " " + size_text(static_cast<double>(last));
                if (rate > 0) line += ", " + size_text(rate) + "/s";
            }
            std::fprintf(stderr, "\r\033[K%s", line.c_str());
            std::fflush(stderr);
            // The pause is split into 20 ms naps so that the destructor's join need not wait out
            // the full 100 ms.
            for (int i = 0; i < 5 && !impl_->done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    });
}

Progress::~Progress() {
    // The order is fixed: the thread reads impl_ until it ends, so it is told to stop and joined
    // before the delete. Without a bar no thread was started and the join is skipped.
    impl_->done = true;
    if (impl_->thread.joinable()) impl_->thread.join();
    delete impl_;
}

}  // namespace tessel_cli
