// Tessel_set_log_hook: the library's warning boxes reach the host's hook
// (level, "caption: text", its context) instead of standard error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NUV_link_api.h"
#include "platform/platform.h"

namespace {

// Handed to the hook as its context, so it must live for as long as the hook may still be called
// with it.
struct Seen {
    std::mutex mutex;  // the hook may run on any thread
    std::vector<std::pair<int32_t, std::string>> calls;
};

// Copies the text into a string under the lock, so calls from several threads do not disturb each
// other.
void TESSEL_CALL record_hook(int32_t level, const char *text, void *ctx) {
    auto *seen = static_cast<Seen *>(ctx);
    std::lock_guard<std::mutex> guard(seen->mutex);
    seen->calls.emplace_back(level, text);
}

// True once seen holds more than n calls; false after 5 s.
bool more_than(Seen &seen, size_t n) {
    // A steady clock keeps the limit at 5 s even if the system time is changed.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<std::mutex> guard(seen.mutex);
            if (seen.calls.size() > n) return true;
        }
        // Reached with the lock released, so the hook can add calls between two looks.
        std::this_thread::yield();
    }
    return false;
}

class LogHookTest : public ::testing::Test {
  protected:
    // The hook outlasts a test unless it is removed; left set, it would send later boxes to a Seen
    // that no longer exists.
    void TearDown() override { Tessel_set_log_hook(nullptr, nullptr); }
};

TEST_F(LogHookTest, WarningBoxesReachTheHookWithTheirLevel) {
    Seen seen;
    ASSERT_EQ(Tessel_set_log_hook(&record_hook, &seen), TESSEL_OK);
    struct Case {
        const char *text, *caption;
        int32_t level;
        const char *line;
    } cases[] = {
        {"Load libNUV_link_server.so Error!", "Error", TESSEL_LOG_ERROR, "Error: Load libNUV_link_server.so Error!"},
        {"MaxCount Upload", "Warning", TESSEL_LOG_WARNING, "Warning: MaxCount Upload"},
        {"Name too long,upload", "", TESSEL_LOG_WARNING, ": Name too long,upload"},
        {nullptr, nullptr, TESSEL_LOG_WARNING, ": "},
    };
    // The caption decides the level: "Error" gives the error level, the other captions here the
    // warning level. Null text and caption count as empty, which leaves just ": ".
    for (const auto &c : cases) nuv::platform::warning_box(c.text, c.caption);
    // Read without the lock, since the boxes were raised on this thread and the hook has run by
    // the time each call returns. The loop below relies on this size.
    ASSERT_EQ(seen.calls.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(seen.calls[i].first, cases[i].level) << i;
        EXPECT_EQ(seen.calls[i].second, cases[i].line) << i;
    }
}

TEST_F(LogHookTest, AReplacedHookIsNeverCalledAgain) {
    Seen first, second;
    Tessel_set_log_hook(&record_hook, &first);
    std::atomic<bool> stop{false};
    std::vector<std::thread> warners;
    for (int i = 0; i < 4; ++i)
        warners.emplace_back([&] {
            while (!stop) nuv::platform::warning_box("busy", "Warning");
        });
    // Makes sure the four threads are busy calling the hook when it is replaced.
    EXPECT_TRUE(more_than(first, 50));
    // Must not return while a call to the old hook is still running; otherwise first could grow
    // after its count is taken below.
    Tessel_set_log_hook(&record_hook, &second);
    size_t first_count;
    {
        std::lock_guard<std::mutex> guard(first.mutex);
        first_count = first.calls.size();
    }
    // Also gives the threads time for a stray call to the first hook, which the final comparison
    // would reveal.
    EXPECT_TRUE(more_than(second, 50));
    Tessel_set_log_hook(nullptr, nullptr);
    size_t second_count;
    {
        std::lock_guard<std::mutex> guard(second.mutex);
        second_count = second.calls.size();
    }
    stop = true;
    // Joined before the final counts are read, so nothing can be added after the comparison and no
    // thread outlives the locals it uses.
    for (auto &t : warners) t.join();
    std::lock_guard<std::mutex> g1(first.mutex);
    std::lock_guard<std::mutex> g2(second.mutex);
    EXPECT_EQ(first.calls.size(), first_count);
    EXPECT_EQ(second.calls.size(), second_count);
}

}  // namespace
