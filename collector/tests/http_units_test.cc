// The HTTP side's small parts: token comparison and token file, --http
// parsing, date checks, the Prometheus text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "collector/http/auth.h"
#include "collector/http/jobs.h"
#include "collector/http/json_input.h"
#include "collector/http/metrics.h"
#include "collector/http/server.h"

namespace nuv::collect::http {
namespace {

namespace fs = std::filesystem;

// The pairs differ in the last character, in length either way and in case, so a comparison that
// stopped at the shorter text would fail here. The header has to be "Bearer", one space and the
// exact token: a lower-case scheme, another scheme, a trailing space and a bare token are all
// refused.
TEST(HttpToken, ComparesWholeTexts) {
    struct Case {
        const char *a, *b;
        bool equal;
    } cases[] = {{"secret-token-123", "secret-token-123", true}, {"secret-token-123", "secret-token-124", false},
                 {"secret-token-123", "secret-token-12", false},  {"secret-token-12", "secret-token-123", false},
                 {"", "", true},                                  {"", "x", false},
                 {"abc", "ABC", false}};
    for (const auto &c : cases) EXPECT_EQ(equal_constant_time(c.a, c.b), c.equal) << c.a << " / " << c.b;
    Auth auth("0123456789abcdefXYZ");
    EXPECT_TRUE(auth.check_header("Bearer 0123456789abcdefXYZ"));
    EXPECT_FALSE(auth.check_header("bearer 0123456789abcdefXYZ"));
    EXPECT_FALSE(auth.check_header("Basic 0123456789abcdefXYZ"));
    EXPECT_FALSE(auth.check_header("Bearer 0123456789abcdefXYZ "));
    EXPECT_FALSE(auth.check_header("0123456789abcdefXYZ"));
    const std::string s = auth.open_session();
    EXPECT_EQ(s.size(), 32u);
    // The session is found behind another cookie, but the cookie's name must match whole:
    // "xtessel_session" merely ends in it. A session short of its first character is refused too.
    EXPECT_TRUE(auth.check_cookie("a=b; tessel_session=" + s));
    EXPECT_FALSE(auth.check_cookie("tessel_session=" + s.substr(1)));
    EXPECT_FALSE(auth.check_cookie("xtessel_session=" + s));
    EXPECT_NE(auth.open_session(), s);
}

TEST(HttpToken, TokenFileMustBePrivateAndLongEnough) {
    // The process id in the name keeps test programs running side by side out of each other's
    // files.
    const fs::path dir = fs::temp_directory_path() / ("tessel-token-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Case {
        const char *name, *content;
        mode_t mode;
        // The first case shows that blanks around the token are dropped, while one inside it is an
        // error. The second has good content and fails on its mode alone.
        bool ok;
    } cases[] = {{"good", "  0123456789abcdefXYZ \n", 0600, true},
                 {"group readable", "0123456789abcdefXYZ\n", 0640, false},
                 {"short", "short\n", 0600, false},
                 {"empty", "", 0600, false},
                 {"space inside", "0123456789 abcdefXYZ\n", 0600, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / c.name;
        // The unnamed stream closes at the end of this statement, so the content is on disk before
        // the mode changes and the file is read.
        std::ofstream(p) << c.content;
        ::chmod(p.c_str(), c.mode);
        std::string error;
        auto t = read_token_file(p.string(), error);
        EXPECT_EQ(t.has_value(), c.ok) << error;
        // A refusal has to name the file, so that whoever set it up knows which one to look at.
        if (t) EXPECT_EQ(*t, "0123456789abcdefXYZ");
        else EXPECT_NE(error.find(p.string()), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(read_token_file((dir / "missing").string(), error));
    fs::remove_all(dir);
}

// An address is four numbers and a port: host names, three numbers, a missing or empty port and a
// negative one are refused, and 65536 is one more than a 16-bit port can hold. Each refusal has to
// mention the option it came from.
TEST(HttpSettings, ListenAddress) {
    struct Case {
        const char *text;
        bool ok;
        const char *addr;
        uint16_t port;
    } cases[] = {{"127.0.0.1:8080", true, "127.0.0.1", 8080}, {"0.0.0.0:443", true, "0.0.0.0", 443},
                 {"127.0.0.1", false, "", 0},                 {"localhost:80", false, "", 0},
                 {"127.0.0.1:65536", false, "", 0},           {"127.0.0.1:-1", false, "", 0},
                 {"127.0.0.1:", false, "", 0},                {"1.2.3:80", false, "", 0}};
    for (const auto &c : cases) {
        // Fresh for each case, so that an address from an earlier one cannot make a later check
        // pass.
        ListenSettings l;
        std::string error;
        EXPECT_EQ(parse_listen(c.text, l, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(l.address, c.addr);
            EXPECT_EQ(l.port, c.port);
        } else {
            EXPECT_NE(error.find("--http"), std::string::npos) << error;
        }
    }
}

// 29 February passes in 2024, a leap year, and fails in 2023; 31 April, month 13 and hour 24 fail
// as well. The form is fixed: a T between date and time or missing seconds is refused. The years
// 1999 and 2064 lie outside the accepted range although the dates exist.
TEST(HttpInput, DateTimes) {
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {{"2026-12-24 08:00:00", true},  {"2024-02-29 23:59:59", true}, {"2023-02-29 00:00:00", false},
                 {"2026-13-01 00:00:00", false}, {"2026-12-24 24:00:00", false}, {"2026-12-24T08:00:00", false},
                 {"1999-12-31 23:59:59", false}, {"2064-01-01 00:00:00", false}, {"2026-12-24 08:00", false},
                 {"2026-04-31 00:00:00", false}, {"", false}};
    for (const auto &c : cases) EXPECT_EQ(valid_datetime(c.text), c.ok) << c.text;
}

TEST(HttpMetrics, EveryFamilyHasHelpAndType) {
    MetricsInput in;
    in.site.records_stored = 12;
    in.site.db_seconds = 0.25;
    in.site.db_operations = 4;
    in.online = 3;
    in.offline = 1;
    // Each count equals its place in the list, so a sample's value tells which entry it was taken
    // from: "replayed" must show the sixth and "send_failed" the twelfth. Reordering the reasons
    // without their labels would fail below.
    in.link_drops = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::string text = prometheus_text(in);
    EXPECT_NE(text.find("tessel_records_stored_total 12\n"), std::string::npos);
    EXPECT_NE(text.find("tessel_terminals{state=\"online\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("tessel_link_drops_total{reason=\"replayed\"} 6\n"), std::string::npos);
    EXPECT_NE(text.find("tessel_link_drops_total{reason=\"send_failed\"} 12\n"), std::string::npos);
    EXPECT_NE(text.find("tessel_db_latency_seconds_sum 0.250000\n"), std::string::npos);
    // Each sample's family was announced before it.
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end - pos);
        if (line[0] != '#') {
            // The name ends at the labels or at the value: tessel_terminals{state="online"} 3
            // gives tessel_terminals.
            std::string family = line.substr(0, line.find_first_of("{ "));
            // A summary's samples carry a suffix that its TYPE line lacks:
            // tessel_db_latency_seconds_sum is looked up as tessel_db_latency_seconds. The suffix
            // is cut only when the full name has no TYPE line, so a family really named so keeps
            // its name.
            for (const char *suffix : {"_sum", "_count"})
                if (family.size() > strlen(suffix) && family.ends_with(suffix) &&
                    text.find("# TYPE " + family + " ") == std::string::npos)
                    family.resize(family.size() - strlen(suffix));
            // A missing TYPE line gives npos, which is never below pos, so this catches both a
            // family never announced and one announced too late.
            EXPECT_LT(text.find("# TYPE " + family + " "), pos) << line;
        }
        pos = end + 1;
    }
}

// Firmware as the library does it: the image is opened by the start and read
// by the terminal's pulls later; here the test plays the pulls.
class PulledFirmware : public TerminalActions {
  public:
    // This and the other one-line answers just complete the interface; the firmware test rests on
    // start_firmware and the image it opens.
    int32_t lock(uint32_t, bool) override { return 0; }
    int32_t set_clock(uint32_t, const std::string &) override { return 0; }
    CommandAnswer command(uint32_t, const std::string &, bool) override { return {}; }
    int32_t send_photo(uint32_t, int32_t, const std::string &) override { return 0; }
    int32_t delete_photo(uint32_t, int32_t) override { return 0; }
    int32_t send_finger(uint32_t, int32_t, int32_t, const std::string &) override { return 0; }
    int32_t delete_finger(uint32_t, int32_t, int32_t) override { return 0; }
    int32_t send_document(uint32_t, DocumentKind, const std::string &) override { return 0; }
    // An empty name is the call that clears an update: it closes the image and notes that it came.
    // Otherwise the file is opened and stays open after the return, for pull to read from.
    int32_t start_firmware(uint32_t, const std::string &file) override {
        std::lock_guard lock(mutex);
        if (file.empty()) {
            cleared = true;
            if (image) std::fclose(image);
            image = nullptr;
            return -3;
        }
        image = std::fopen(file.c_str(), "rb");
        return image ? 0 : -3;
    }
    // No offset is given here, so progress in the test has to come from the position in the open
    // image.
    std::optional<int64_t> transfer_offset(uint32_t) override { return std::nullopt; }
    bool opened() {
        std::lock_guard lock(mutex);
        return image != nullptr;
    }
    // One pull of n bytes; the end of the file closes it, as the library does.
    void pull(size_t n) {
        std::lock_guard lock(mutex);
        if (!image) return;
        std::vector<char> buf(n);
        // A full read does not close the file even when it takes the last byte; the next pull,
        // which gets nothing, does.
        if (std::fread(buf.data(), 1, n, image) < n) {
            std::fclose(image);
            image = nullptr;
        }
    }
    ~PulledFirmware() override {
        if (image) std::fclose(image);
    }
    std::mutex mutex;
    std::FILE *image = nullptr;  // guarded by mutex
    bool cleared = false;        // guarded by mutex
};

// Looks for about 5 seconds, then returns the job as it stands, so a job that hangs shows up as a
// wrong state and not as a test that never ends.
std::optional<JobView> wait_ended(JobRunner &jobs, int64_t id) {
    for (int i = 0; i < 500; ++i) {
        auto j = jobs.get(id);
        if (j && j->state != "running") return j;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return jobs.get(id);
}

TEST(HttpJobs, FirmwareProgressFollowsThePullsAndAStallFails) {
    PulledFirmware fw;
    // Declared after fw and so destroyed before it, as the jobs call into fw.
    JobRunner jobs(fw, 2, 1);
    std::string error;
    // Larger than the reader's buffer, whose refills are what the position shows.
    const size_t size = 64 * 1024;
    auto start = [&] {
        return jobs.start("firmware", 7, std::string(size, 'F'),
                          [&](const std::string &f) { return fw.start_firmware(7, f); }, true, error);
    };
    auto id = start();
    ASSERT_TRUE(id) << error;
    // The job calls start_firmware on its own thread, so the image may not be open when start
    // returns; a pull before that would do nothing.
    for (int i = 0; i < 200 && !fw.opened(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // With a 4096-byte buffer, for example, this pull of 1024 moves the file's position to 4096:
    // more than nothing and well short of 65536, as the checks below expect.
    fw.pull(1024);
    int64_t partial = 0;
    for (int i = 0; i < 200 && partial == 0; ++i) {
        partial = jobs.get(*id)->done;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, static_cast<int64_t>(size));
    EXPECT_EQ(jobs.get(*id)->state, "running");
    // 64 more pulls after the first: 63 read the remaining 64512 bytes and the 64th gets nothing,
    // which closes the image.
    for (size_t at = 1024; at <= size; at += 1024) fw.pull(1024);  // the last one meets the end
    auto done = wait_ended(jobs, *id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, "done");
    EXPECT_EQ(done->done, static_cast<int64_t>(size));

    // A terminal that stops pulling: failed after the stall bound, and the
    // update state cleared so that another can start.
    auto stalled = start();
    ASSERT_TRUE(stalled) << error;
    for (int i = 0; i < 200 && !fw.opened(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Nothing is pulled after these 100 bytes, so the job can end only through the stall check.
    fw.pull(100);
    auto failed = wait_ended(jobs, *stalled);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, "failed");
    EXPECT_NE(failed->error.find("stopped pulling"), std::string::npos);
    // The job's thread writes cleared, so it is read under the lock. Being declared last, the lock
    // is released before jobs is destroyed.
    std::lock_guard lock(fw.mutex);
    EXPECT_TRUE(fw.cleared);
}

// With a bound of 2, two jobs held open fill the runner and the third is refused at once instead
// of waiting; when they have ended, the same third job is accepted.
TEST(HttpJobs, NoMoreThanTheBoundRunAtOnce) {
    PulledFirmware fw;
    JobRunner jobs(fw, 2, 60);
    std::atomic<bool> release{false};
    std::string error;
    // Holds its place in the runner until release is set, then reports success.
    auto slow = [&](const std::string &) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    };
    EXPECT_TRUE(jobs.start("photo", 1, "a", slow, false, error));
    EXPECT_TRUE(jobs.start("photo", 2, "b", slow, false, error));
    EXPECT_FALSE(jobs.start("photo", 3, "c", slow, false, error));
    EXPECT_NE(error.find("too many"), std::string::npos);
    release = true;
    // Both places have to be seen empty, for about 2 seconds at most, before the next start can be
    // expected to succeed.
    for (int i = 0; i < 200 && jobs.running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(jobs.running(), 0);
    EXPECT_TRUE(jobs.start("photo", 3, "c", slow, false, error)) << error;
    EXPECT_EQ(jobs.bytes_sent(), 2u);
}

}  // namespace
}  // namespace nuv::collect::http
