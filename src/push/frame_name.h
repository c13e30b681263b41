// How a frame's name becomes the place of its autosaved file. The name comes
// from the terminal, so the two parts taken from it must be plain names: a
// frame is never written outside the autosave directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuv {

// The parts of a name of the form text:first/second[/third]: folder is the
// text after the first colon up to the next slash ("first"); file is the text
// after that slash, or, when that rest holds a slash too, the text after it
// ("third"; "second" when there is no third).
struct FrameNameParts {
    std::string_view folder;
    std::string_view file;
};

// Empty when the name has no colon, no slash after the colon, or either part
// is not a plain name (see is_plain_name). The views point into name.
std::optional<FrameNameParts> split_frame_name(std::string_view name);

// A single path component that stays where it is put: not empty, not "." or
// "..", no separator of the platform, no NUL; on Windows also no colon (drive
// or stream) and no trailing dot or blank, which Windows strips (".. " would
// climb like "..").
bool is_plain_name(std::string_view part);

// dir/dev_id/folder/file with the platform's separator, dev_id as signed decimal.
std::string autosave_file_path(std::string_view dir, uint32_t dev_id, const FrameNameParts &parts);

}  // namespace nuv
