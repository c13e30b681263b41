// Thin layers over Tessel_send_docfile and Tessel_file_delete that fix their
// arguments; the documents' content is the host application's business.
#include "docs/documents.h"

#include <cstdio>

#include "NUV_link_api.h"

namespace nuv {

namespace {

// These are the file_type values Tessel_send_docfile takes, not the kind byte of the document
// start: a photo goes in as file_type 3 and travels as kind 2.
constexpr int32_t kNamedDocument = 1;
constexpr int32_t kPhoto = 3;
constexpr int32_t kFirstFinger = 10;

// Keeps kFirstFinger + finger_index inside 10..19, the file types that mean a fingerprint: 9 gives
// 19, while 10 would give 20 and leave the range.
bool finger_in_range(int32_t finger_index) {
    return finger_index >= 0 && finger_index <= 9;
}

// The user number travels as decimal text, read back by the start builder.
std::string user_text(int32_t user_id) {
    char text[100] = {};
    std::snprintf(text, sizeof text, "%d", user_id);
    return text;
}

}  // namespace

// User 12345 gives /qels/kq42/note/photo/12/12345.jpg and user 999 gives .../photo/0/999.jpg. Even
// the longest int32_t values fit well inside the 100 bytes, so the path is not cut.
std::string photo_device_path(int32_t user_id) {
    char path[100] = {};
    std::snprintf(path, sizeof path, "/qels/kq42/note/photo/%d/%d.jpg", user_id / 1000, user_id);
    return path;
}

// User 12345 with finger 3 gives .../finger/12/12345_3.s10. The finger index is not checked here,
// so callers must check it first.
std::string finger_device_path(int32_t user_id, int32_t finger_index) {
    char path[100] = {};
    std::snprintf(path, sizeof path, "/qels/kq42/note/finger/%d/%d_%d.s10", user_id / 1000, user_id,
                  finger_index);
    return path;
}

}  // namespace nuv

extern "C" {

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_att_doc(int32_t dev_id, const char *doc_file_path,
                                                      int32_t timeout) {
    return Tessel_send_docfile(dev_id, nuv::kNamedDocument, "qlda.wts", doc_file_path, timeout);
}

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_att_rule(int32_t dev_id, const char *doc_file_path,
                                                       int32_t timeout) {
    return Tessel_send_docfile(dev_id, nuv::kNamedDocument, "qlgz.wts", doc_file_path, timeout);
}

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_att_note(int32_t dev_id, const char *doc_file_path,
                                                       int32_t timeout) {
    return Tessel_send_docfile(dev_id, nuv::kNamedDocument, "qlzm.wts", doc_file_path, timeout);
}

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_access_doc(int32_t dev_id, const char *doc_file_path,
                                                         int32_t timeout) {
    return Tessel_send_docfile(dev_id, nuv::kNamedDocument, "mj_all.dat", doc_file_path, timeout);
}

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_att_photo(int32_t dev_id, int32_t user_id,
                                                        const char *doc_file_path, int32_t timeout) {
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // for the whole call but no longer.
    return Tessel_send_docfile(dev_id, nuv::kPhoto, nuv::user_text(user_id).c_str(), doc_file_path, timeout);
}

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_send_att_finger(int32_t dev_id, int32_t user_id,
                                                         int32_t finger_index, const char *doc_file_path,
                                                         int32_t timeout) {
    // Tested before the device is looked up, so a bad index returns TESSEL_E_STATE even for an
    // unknown dev_id. Index 7 goes on as file_type 17.
    if (!nuv::finger_in_range(finger_index)) return TESSEL_E_STATE;
    return Tessel_send_docfile(dev_id, nuv::kFirstFinger + finger_index, nuv::user_text(user_id).c_str(),
                               doc_file_path, timeout);
}

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_delete_att_photo(int32_t dev_id, int32_t user_id, int32_t timeout) {
    // Sending passes only the user number, but deleting is a plain file request and needs the full
    // device path.
    return Tessel_file_delete(dev_id, nuv::photo_device_path(user_id).c_str(), timeout);
}

TESSEL_EXPORT int32_t TESSEL_CALL Tessel_delete_att_finger(int32_t dev_id, int32_t user_id,
                                                           int32_t finger_index, int32_t timeout) {
    // Without this test an index of 12 would still make a well-formed path, ending in _12.s10, and
    // a delete request for it would go out.
    if (!nuv::finger_in_range(finger_index)) return TESSEL_E_STATE;
    return Tessel_file_delete(dev_id, nuv::finger_device_path(user_id, finger_index).c_str(), timeout);
}

}  // extern "C"
