/*
 * Splits a frame's name into folder and file, and joins them into the autosave path. The split
 * checks both parts with is_plain_name; the join checks nothing, so it relies on parts from a
 * successful split.
 */
#include "push/frame_name.h"

#include "platform/platform.h"

namespace nuv {

bool is_plain_name(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
        if (c == '\0' || c == '/' || c == platform::kPathSeparator) return false;
#if defined(_WIN32)
        if (c == ':' || c == '\\') return false;
#endif
    }
#if defined(_WIN32)
    if (part.back() == '.' || part.back() == ' ') return false;
#endif
    return true;
}

std::optional<FrameNameParts> split_frame_name(std::string_view name) {
    const size_t colon = name.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view after_colon = name.substr(colon + 1);
    const size_t slash = after_colon.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    FrameNameParts parts;
    parts.folder = after_colon.substr(0, slash);
    const std::string_view rest = after_colon.substr(slash + 1);
    const size_t inner = rest.find('/');
    // "x:a/b/c" gives folder "a" and file "c". With "x:a/b/c/d" the file would be "c/d", which the
    // check below refuses for its slash.
    parts.file = inner == std::string_view::npos ? rest : rest.substr(inner + 1);
    if (!is_plain_name(parts.folder) || !is_plain_name(parts.file)) return std::nullopt;
    return parts;
}

std::string autosave_file_path(std::string_view dir, uint32_t dev_id, const FrameNameParts &parts) {
    std::string path(dir);
    path += platform::kPathSeparator;
    // Ids above 2147483647 come out negative: 4294967295 becomes the folder "-1".
    path += std::to_string(static_cast<int32_t>(dev_id));
    path += platform::kPathSeparator;
    path += parts.folder;
    path += platform::kPathSeparator;
    path += parts.file;
    return path;
}

}  // namespace nuv
