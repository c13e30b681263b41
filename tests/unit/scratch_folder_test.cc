#include <gtest/gtest.h>

#include <filesystem>

#include "support/doc_terminal.h"
#include "support/scratch_folder.h"

namespace nuv::test {
namespace {

namespace fs = std::filesystem;

// The files of a test end with their owner, big ones and several alike.
TEST(ScratchFolder, TakesTheTestsFilesWithIt) {
    fs::path folder;
    std::vector<std::string> paths;
    {
        ScratchFolder scratch;
        folder = scratch.path();
        paths.push_back(write_temp_file("fw", Bytes(3 << 20, 0xFF)));
        paths.push_back(write_temp_file("fw", pattern_bytes(10)));
        paths.push_back(write_temp_file("pause_7", Bytes{}));
        for (const std::string &p : paths) {
            EXPECT_EQ(fs::path(p).parent_path(), folder);
            EXPECT_TRUE(fs::exists(p)) << p;
        }
        EXPECT_NE(paths[0], paths[1]) << "same tag, own file";
        EXPECT_EQ(fs::file_size(paths[0]), 3u << 20);
    }
    EXPECT_FALSE(fs::exists(folder)) << folder;
}

// Another test gets another folder: nothing carries over between tests.
TEST(ScratchFolder, IsOnePerTest) {
    ScratchFolder scratch;
    EXPECT_NE(scratch.path().filename().string().find("ScratchFolder.IsOnePerTest"), std::string::npos)
        << scratch.path();
    EXPECT_FALSE(fs::exists(scratch.path())) << "made only by the first file";
}

}  // namespace
}  // namespace nuv::test
