/*
 * Checks FileSandbox against a real temporary directory: how device paths are normalised and
 * resolved to local ones, and what the file operations accept, refuse and list. The fixture opens
 * the sandbox one level below its own base directory, which leaves room beside the root for things
 * that must stay out of reach.
 */
#include "terminal/sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using nuv::sim::Bytes;
using nuv::sim::FileSandbox;

namespace {

class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // files.
        base_ = fs::temp_directory_path() / ("sandbox_test_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        std::string error;
        ASSERT_TRUE(box_.open(base_ / "root", error)) << error;
    }
    void TearDown() override { fs::remove_all(base_); }
    fs::path base_;
    FileSandbox box_;
};

// Refusal is expected from both the textual normalise() and resolve(). Even "/a/..", which would
// end at the root, is refused, while "..." is an ordinary name.
TEST_F(SandboxTest, DevicePathsNeverLeaveTheRoot) {
    struct Case {
        const char *path;
        const char *normal;  // null: refused
    } cases[] = {
        {"/a/b.txt", "/a/b.txt"}, {"a//b/./c", "/a/b/c"}, {"/", "/"},
        {"\\a\\b", "/a/b"},       {"..", nullptr},        {"/../outside", nullptr},
        {"a/../../b", nullptr},   {"/a/..", nullptr},     {"C:\\windows", nullptr},
        {"a\nb", nullptr},        {"/x/\x01y", nullptr},  {"/.../x", "/.../x"},
    };
    for (const auto &c : cases) {
        auto got = FileSandbox::normalise(c.path);
        auto local = box_.resolve(c.path);
        if (c.normal) {
            ASSERT_TRUE(got) << c.path;
            EXPECT_EQ(*got, c.normal) << c.path;
            ASSERT_TRUE(local) << c.path;
            // rfind with position 0 can match only at the start, so this tests for the root as a
            // prefix.
            EXPECT_EQ(local->string().rfind(box_.root().string(), 0), 0u) << c.path;
        } else {
            EXPECT_FALSE(got) << c.path;
            EXPECT_FALSE(local) << c.path;
        }
    }
}

TEST_F(SandboxTest, SymbolicLinkInsideTheRootIsNotFollowed) {
    fs::create_directories(base_ / "secret");
    fs::create_directory_symlink(base_ / "secret", box_.root() / "door");
    EXPECT_FALSE(box_.resolve("/door/file"));
    EXPECT_FALSE(box_.write("/door/file", Bytes{1, 2}));
    // A false result alone would not show that nothing was written through the link.
    EXPECT_FALSE(fs::exists(base_ / "secret" / "file"));
}

TEST_F(SandboxTest, ListingMkdirRenameDelete) {
    ASSERT_TRUE(box_.make_directory("/data/sub"));
    ASSERT_TRUE(box_.write("/data/a.txt", Bytes(120, 'x')));
    // The first line is the directory with a closing slash; then come size, directory flag and
    // name.
    EXPECT_EQ(*box_.list("/data"), "/data/\n120,0,a.txt\n0,1,sub\n");
    EXPECT_EQ(*box_.list("/"), "/\n0,1,data\n");
    EXPECT_FALSE(box_.list("/nothing"));

    EXPECT_TRUE(box_.rename("/data/a.txt", "/data/b.txt"));
    EXPECT_FALSE(box_.rename("/data/a.txt", "/data/c.txt"));  // gone
    ASSERT_TRUE(box_.write("/data/c.txt", Bytes{1}));
    EXPECT_FALSE(box_.rename("/data/b.txt", "/data/c.txt"));  // never replaces
    EXPECT_FALSE(box_.remove("/data"));                       // not empty
    EXPECT_TRUE(box_.remove("/data/b.txt"));
    EXPECT_FALSE(box_.remove("/data/b.txt"));
    EXPECT_FALSE(box_.remove("/"));
    // Only c.txt is left: b.txt was removed, and the directories /data and /data/sub are not
    // counted.
    EXPECT_EQ(box_.count_files(), 1);

    Bytes back;
    ASSERT_TRUE(box_.read("/data/c.txt", back));
    EXPECT_EQ(back, Bytes{1});
    EXPECT_FALSE(box_.read("/data/sub", back));
}

}  // namespace
