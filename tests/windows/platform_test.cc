// The Win32 platform layer.
// windows.h first: the other system headers rely on its types.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace nuv::platform {
namespace {

struct DateCase {
    const char *text;
    bool ok;
    DateTime want;
};

// The forms the POSIX parser takes are taken here too, with the same fields;
// what is not a date is refused.
TEST(Win32DateTest, ParsesWhatPosixParsesAndRefusesNonDates) {
    const DateCase cases[] = {
        {"2016-04-22 13:45:30", true, {2016, 4, 22, 13, 45, 30}},
        {"2016-04-22 13:45", true, {2016, 4, 22, 13, 45, 0}},
        {"2016-04-22", true, {2016, 4, 22, 0, 0, 0}},
        {"2016/04/22 13:45:30", true, {2016, 4, 22, 13, 45, 30}},
        {"2024-02-29 23:59:59", true, {2024, 2, 29, 23, 59, 59}},
        {"2023-02-29 10:00:00", false, {}},
        {"2016-13-01", false, {}},
        {"2016-04-22 25:00:00", false, {}},
        {"not a date", false, {}},
        {"", false, {}},
    };
    for (const DateCase &c : cases) {
        SCOPED_TRACE(c.text);
        DateTime got{-1, -1, -1, -1, -1, -1};
        ASSERT_EQ(parse_date(c.text, got), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(got.year, c.want.year);
        EXPECT_EQ(got.month, c.want.month);
        EXPECT_EQ(got.day, c.want.day);
        EXPECT_EQ(got.hour, c.want.hour);
        EXPECT_EQ(got.minute, c.want.minute);
        EXPECT_EQ(got.second, c.want.second);
    }
    DateTime unused{};
    EXPECT_FALSE(parse_date(nullptr, unused));
}

// Other forms are the variant date parser's, in the user's locale.
TEST(Win32DateTest, OtherFormsFollowTheUserLocale) {
    if (GetUserDefaultLCID() != 0x409) GTEST_SKIP() << "needs the en-US locale";
    DateTime got{};
    ASSERT_TRUE(parse_date("4/22/2016 1:45:30 PM", got));
    EXPECT_EQ(got.year, 2016);
    EXPECT_EQ(got.month, 4);
    EXPECT_EQ(got.day, 22);
    EXPECT_EQ(got.hour, 13);
    EXPECT_EQ(got.second, 30);
    EXPECT_FALSE(parse_date("13:45", got));  // a time alone lands in 1899
}

TEST(Win32SyncTest, LockIsReentrantAndEventWaitsAndWakes) {
    Lock lock;
    lock.lock();
    lock.lock();
    lock.unlock();
    lock.unlock();

    Event event(false);
    EXPECT_FALSE(event.is_set());
    EXPECT_FALSE(event.wait(0));
    EXPECT_FALSE(event.wait(20));
    std::atomic<bool> ran{false};
    ASSERT_TRUE(start_detached_thread([&] {
        ran = true;
        event.set();
    }));
    EXPECT_TRUE(event.wait(5000));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(event.is_set());  // manual reset: stays set
    EXPECT_TRUE(event.wait(0));
    event.reset();
    EXPECT_FALSE(event.wait(0));
    EXPECT_GE(processor_count(), 1);
}

class Win32FileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmp[MAX_PATH];
        ASSERT_GT(GetTempPathA(MAX_PATH, tmp), 0u);
        dir_ = std::string(tmp) + "nuv_platform_" + std::to_string(GetCurrentProcessId());
        ASSERT_TRUE(make_directory(dir_));
    }
    void TearDown() override {
        for (const char *f : {"a.txt", "b.txt"}) remove_file(dir_ + "\\" + f);
        RemoveDirectoryA(dir_.c_str());
    }
    void write(const std::string &path, const char *text) {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    std::string dir_;
};

TEST_F(Win32FileTest, DirectoriesSizesAndMovesWithoutReplace) {
    EXPECT_TRUE(make_directory(dir_));  // exists already: still true
    std::string a = dir_ + "\\a.txt", b = dir_ + "\\b.txt";
    write(a, "hello");
    EXPECT_FALSE(make_directory(a));  // a file, not a directory
    EXPECT_EQ(file_size(a), 5);
    EXPECT_EQ(file_size(dir_), -1);
    EXPECT_EQ(file_size(dir_ + "\\missing"), -1);
    write(b, "xy");
    EXPECT_FALSE(move_no_replace(a, b));
    EXPECT_EQ(file_size(b), 2);  // not replaced
    ASSERT_TRUE(remove_file(b));
    EXPECT_TRUE(move_no_replace(a, b));
    EXPECT_EQ(file_size(b), 5);
    EXPECT_EQ(file_size(a), -1);
    EXPECT_FALSE(remove_file(a));
}

TEST(Win32ModuleTest, NamesAndFolders) {
    EXPECT_STREQ(library_file_name("NUV_link_server"), "NUV_link_server.dll");
    char exe[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, exe, MAX_PATH), 0u);
    std::string folder(exe);
    folder.resize(folder.find_last_of('\\'));
    // This code is linked into the program, so both folders are the program's.
    EXPECT_EQ(executable_directory(), folder);
    EXPECT_EQ(module_directory(), folder);
    LibraryHandle *lib = open_library("kernel32.dll");
    ASSERT_NE(lib, nullptr);
    EXPECT_NE(find_symbol(lib, "GetTickCount"), nullptr);
    EXPECT_EQ(find_symbol(lib, "NoSuchEntryPoint"), nullptr);
    close_library(lib);
    EXPECT_EQ(open_library("Z:\\no\\such\\library.dll"), nullptr);
    // Raising the stream limit lets more than the default 512 files be open.
    raise_open_file_limit(2048);
    EXPECT_EQ(_getmaxstdio(), 2048);
}

}  // namespace
}  // namespace nuv::platform
