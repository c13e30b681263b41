// The well-known documents of a terminal: four named documents, and one photo
// and up to ten fingerprint templates per user.
#pragma once

#include <cstdint>
#include <string>

namespace nuv {

// Device paths under which a terminal files a user's photo and templates, one
// sub-directory per thousand users (user_id / 1000, truncated toward zero).
std::string photo_device_path(int32_t user_id);
std::string finger_device_path(int32_t user_id, int32_t finger_index);

}  // namespace nuv
