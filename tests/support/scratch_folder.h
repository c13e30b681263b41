// The folder a test's temporary files live in, and its owner: a test's files
// are gone when its fixture is, whether the test passed, failed or stopped at
// an assertion, so runs never pile files up in the temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace nuv::test {

// TempDir()/nuv_<process token>_<suite>.<test>: one per test and process, so
// tests run side by side (ctest -j, or two checkouts) never share one.
inline std::filesystem::path scratch_folder_of_current_test() {
    static const std::string process = [] {
        std::random_device seed;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        return std::to_string(now) + "_" + std::to_string(seed());
    }();
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "nuv_" + process + "_" +
                       (info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("outside"));
    for (char &c : name)
        if (c == '/' || c == '\\') c = '_';  // parameterised names hold slashes
    return std::filesystem::path(::testing::TempDir()) / name;
}

// Removes the current test's scratch folder, with all in it, when destroyed.
// A fixture holds one as a member, so it goes after TearDown too.
class ScratchFolder {
  public:
    ScratchFolder() : path_(scratch_folder_of_current_test()) {}
    ~ScratchFolder() {
        std::error_code ignored;  // a file still open elsewhere (Windows) stays; the test is over either way
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace nuv::test
