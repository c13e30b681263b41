// The file system of a virtual terminal: a directory on the host that device
// paths are resolved into. Device paths come from the host application and are
// outside input: every path is split into components, "." and empty ones are
// skipped, and "..", drive prefixes, NUL and control characters are refused,
// as are symbolic links on the way, so no device path reaches outside the root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "terminal/wire.h"

namespace nuv::sim {

class FileSandbox {
  public:
    // The root is created when missing.
    bool open(const std::filesystem::path &root, std::string &error);
    const std::filesystem::path &root() const { return root_; }

    // The local path of a device path, or nothing when it is refused.
    std::optional<std::filesystem::path> resolve(const std::string &device_path) const;
    // The device path in its normal form ("/a/b"; the root is "/"), or nothing.
    static std::optional<std::string> normalise(const std::string &device_path);

    // The listing text of a directory: the directory line ("/a/b/"), then one
    // line "size,0,name" per file and "0,1,name" per directory, by name.
    std::optional<std::string> list(const std::string &dir) const;
    bool make_directory(const std::string &dir) const;
    bool remove(const std::string &path) const;  // a file or an empty directory
    bool rename(const std::string &from, const std::string &to) const;
    // Whole files; reading refuses files above max_file_size.
    bool read(const std::string &path, Bytes &out) const;
    bool write(const std::string &path, const Bytes &data) const;
    int32_t count_files() const;

    static constexpr uintmax_t kMaxFileSize = 64u << 20;

  private:
    std::filesystem::path root_;
};

}  // namespace nuv::sim
