// Frames taken by terminals (device type 1), received on upload-stream
// channel 1. Process-wide, the host either collects them one by one (a
// frame's start is parked until Tessel_get_frame releases it into the host's
// file) or has them autosaved under a directory as they arrive.
#pragma once

#include <cstdint>
#include <string>

namespace nuv {

// The exports' logic (the C functions only forward).
int32_t get_frame(int32_t dev_id, char *info_buf, const char *pic_path, int32_t timeout);
int32_t select_frame(int32_t *dev_id, int32_t timeout);
int32_t autosave_frame(int32_t is_start, const char *save_dir);

// The autosave directory as stored (without a trailing separator); empty
// before the first Tessel_autosave_frame that set one.
std::string autosave_directory();

}  // namespace nuv
