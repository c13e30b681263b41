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

// Tests only, with no other thread running: collecting mode, no directory,
// cursor at the head of bucket 0 (called from reset_runtime_for_tests, as the
// cursor points into the table it clears).
void reset_frames_for_tests();
// Tests only: the autosave directory as stored.
std::string autosave_directory_for_tests();

}  // namespace nuv
