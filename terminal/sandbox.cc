/*
 * Maps device paths onto a directory of the host and carries out the file operations there.
 * split() is the common gate: normalise() and resolve() both go through it, and an operation given
 * a device path works on what resolve() returns or fails. open() has to succeed first, since
 * resolve() refuses everything while root_ is empty. root_ is the only state, so each call looks
 * at the disk afresh.
 */
#include "terminal/sandbox.h"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace nuv::sim {

namespace {

// Both kinds of slash separate components, so "/a//./b\c" gives a, b and c. The limits of 64
// components and 1024 bytes are checked at the end; parts is meaningful only when the result is
// true.
bool split(const std::string &path, std::vector<std::string> &parts) {
    parts.clear();
    std::string part;
    auto flush = [&]() -> bool {
        if (part.empty() || part == ".") {
            part.clear();
            return true;
        }
        // ".." is refused rather than worked out, so "/a/../b" fails although it would stay inside
        // the root.
        if (part == ".." || part.find(':') != std::string::npos) return false;
        parts.push_back(part);
        part.clear();
        return true;
    };
    for (char c : path) {
        // Where char is signed, the bytes of UTF-8 names above 127 would be negative and be
        // refused as control characters without this cast.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) return false;
        if (c == '/' || c == '\\') {
            if (!flush()) return false;
        } else {
            part.push_back(c);
        }
    }
    if (!flush()) return false;
    return parts.size() <= 64 && path.size() <= 1024;
}

}  // namespace

bool FileSandbox::open(const fs::path &root, std::string &error) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (!fs::is_directory(root, ec)) {
        error = "cannot create the terminal's directory " + root.string();
        return false;
    }
    // Links in the root's own path are resolved once here, so resolve() only has to look for links
    // below the root.
    root_ = fs::canonical(root, ec);
    if (ec) {
        error = "cannot resolve the terminal's directory " + root.string();
        return false;
    }
    return true;
}

std::optional<std::string> FileSandbox::normalise(const std::string &device_path) {
    std::vector<std::string> parts;
    if (!split(device_path, parts)) return std::nullopt;
    std::string out;
    for (const auto &p : parts) out += "/" + p;
    // A path without components, such as "/" or "/./", is the root.
    return out.empty() ? "/" : out;
}

std::optional<fs::path> FileSandbox::resolve(const std::string &device_path) const {
    std::vector<std::string> parts;
    if (root_.empty() || !split(device_path, parts)) return std::nullopt;
    fs::path p = root_;
    std::error_code ec;
    for (const auto &part : parts) {
        // Each step on the way is checked, not just the last: if a is a link, "/a/b" is refused at
        // a. A missing component is not a link, so paths still to be created resolve too.
        p /= part;
        // A link planted inside the root must not lead out of it.
        if (fs::is_symlink(fs::symlink_status(p, ec))) return std::nullopt;
    }
    return p;
}

std::optional<std::string> FileSandbox::list(const std::string &dir) const {
    auto path = resolve(dir);
    auto name = normalise(dir);
    std::error_code ec;
    if (!path || !name || !fs::is_directory(*path, ec)) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto &entry : fs::directory_iterator(*path, ec)) {
        std::string n = entry.path().filename().string();
        // The listing has one entry per line, so a name holding a line feed would read as two.
        if (n.find('\n') != std::string::npos) continue;
        std::error_code e2;
        if (entry.is_symlink(e2)) continue;
        if (entry.is_directory(e2)) {
            lines.emplace_back(n, "0,1," + n);
        } else if (entry.is_regular_file(e2)) {
            lines.emplace_back(n, std::to_string(entry.file_size(e2)) + ",0," + n);
        }
    }
    // The name is the first half of each pair, so entries sort by name and not by the size that
    // begins their text.
    std::sort(lines.begin(), lines.end());
    std::string text = (*name == "/" ? std::string("/") : *name + "/") + "\n";
    for (const auto &l : lines) text += l.second + "\n";
    return text;
}

bool FileSandbox::make_directory(const std::string &dir) const {
    auto path = resolve(dir);
    if (!path) return false;
    std::error_code ec;
    fs::create_directories(*path, ec);
    return fs::is_directory(*path, ec);
}

bool FileSandbox::remove(const std::string &path) const {
    auto p = resolve(path);
    std::error_code ec;
    if (!p || *p == root_ || !fs::exists(*p, ec)) return false;
    return fs::remove(*p, ec) && !ec;  // a directory only when it is empty
}

bool FileSandbox::rename(const std::string &from, const std::string &to) const {
    auto a = resolve(from), b = resolve(to);
    std::error_code ec;
    // The target must not exist, since the rename on disk could replace a file there. Neither side
    // may be the root.
    if (!a || !b || *a == root_ || *b == root_ || !fs::exists(*a, ec) || fs::exists(*b, ec)) return false;
    // Unlike write(), a rename does not create missing parent directories.
    if (!fs::is_directory(b->parent_path(), ec)) return false;
    fs::rename(*a, *b, ec);
    return !ec;
}

bool FileSandbox::read(const std::string &path, Bytes &out) const {
    auto p = resolve(path);
    std::error_code ec;
    if (!p || !fs::is_regular_file(*p, ec)) return false;
    uintmax_t size = fs::file_size(*p, ec);
    // Checked before the buffer is sized, so an oversized file costs no memory.
    if (ec || size > kMaxFileSize) return false;
    std::ifstream in(*p, std::ios::binary);
    out.assign(static_cast<size_t>(size), 0);
    in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(size));
    // Fewer bytes than the size taken above, for example because the file shrank meanwhile, count
    // as a failure.
    return static_cast<uintmax_t>(in.gcount()) == size;
}

bool FileSandbox::write(const std::string &path, const Bytes &data) const {
    auto p = resolve(path);
    std::error_code ec;
    if (!p || *p == root_ || fs::is_directory(*p, ec)) return false;
    fs::create_directories(p->parent_path(), ec);
    // The data goes to a neighbouring ".part" file first and takes the final name in one step, so
    // a failed write leaves an existing file as it was. Being in the same directory keeps the
    // rename on one file system.
    fs::path temp = *p;
    temp += ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!out) return false;
    }
    // The stream was closed at the end of the block above, so its buffered bytes have been handed
    // over before the file gets its name.
    fs::rename(temp, *p, ec);
    return !ec;
}

int32_t FileSandbox::count_files() const {
    int32_t n = 0;
    std::error_code ec;
    // An error while walking ends the loop, and the count reached so far is returned.
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) ++n;
    }
    return n;
}

}  // namespace nuv::sim
