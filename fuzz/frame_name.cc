// The frame-name splitting: whatever a terminal sends, an accepted name gives
// two plain path components, so the autosaved file stays two levels below
// the device's folder of the autosave directory.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "push/frame_name.h"

namespace {

void check_plain(std::string_view part) {
    if (part.empty() || part == "." || part == "..") __builtin_trap();
    for (char c : part)
        if (c == '\0' || c == '/' || c == nuv::platform::kPathSeparator) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view name(reinterpret_cast<const char *>(data), size);
    const auto parts = nuv::split_frame_name(name);
    if (!parts) return 0;
    check_plain(parts->folder);
    check_plain(parts->file);
    // The parts are views into the name.
    if (parts->folder.data() < name.data() || parts->file.data() + parts->file.size() > name.data() + size)
        __builtin_trap();
    const std::string path = nuv::autosave_file_path("D", 17, *parts);
    const std::string expected_prefix = std::string("D") + nuv::platform::kPathSeparator + "17" +
                                        nuv::platform::kPathSeparator;
    if (path.compare(0, expected_prefix.size(), expected_prefix) != 0) __builtin_trap();
    size_t separators = 0;
    for (char c : path) separators += c == nuv::platform::kPathSeparator;
    if (separators != 3) __builtin_trap();
    return 0;
}
