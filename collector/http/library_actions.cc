/*
 * Forwards each terminal action to a call of the C library and reports its result. The object
 * holds nothing but two timeouts: transfer_ms goes to the calls that send photos, fingerprints and
 * documents, request_ms to the rest, except start_firmware and transfer_offset, which pass none.
 * command and transfer_offset reshape what the library returns, as they give back more than a
 * result code.
 */
#include "collector/http/library_actions.h"

#include "NUV_link_api.h"

namespace nuv::collect::http {

namespace {
// Ids above 2147483647 turn negative with the same 32 bits: 4294967295 goes out as -1.
int32_t id(uint32_t dev_id) { return static_cast<int32_t>(dev_id); }
}  // namespace

int32_t LibraryActions::lock(uint32_t dev_id, bool locked) {
    return Tessel_lock_dev(id(dev_id), locked ? 1 : 0, timeouts_.request_ms);
}

int32_t LibraryActions::set_clock(uint32_t dev_id, const std::string &time) {
    return Tessel_set_datatime(id(dev_id), time.c_str(), timeouts_.request_ms);
}

CommandAnswer LibraryActions::command(uint32_t dev_id, const std::string &text, bool with_answer) {
    CommandAnswer a;
    if (!with_answer) {
        a.result = Tessel_send_cmd(id(dev_id), text.c_str(), timeouts_.request_ms);
        return a;
    }
    // Zeroed, so the answer is empty text if the call writes nothing.
    char buf[TESSEL_REPLY_TEXT_SIZE] = {};
    a.result = Tessel_send_cmd_ret(id(dev_id), text.c_str(), &a.answer_int, buf, timeouts_.request_ms);
    // Ends the text inside buf even if its last byte was written, as the assignment below reads up
    // to the first zero.
    buf[sizeof buf - 1] = '\0';
    a.answer = buf;
    return a;
}

int32_t LibraryActions::send_photo(uint32_t dev_id, int32_t user_id, const std::string &file) {
    return Tessel_send_att_photo(id(dev_id), user_id, file.c_str(), timeouts_.transfer_ms);
}

int32_t LibraryActions::delete_photo(uint32_t dev_id, int32_t user_id) {
    return Tessel_delete_att_photo(id(dev_id), user_id, timeouts_.request_ms);
}

int32_t LibraryActions::send_finger(uint32_t dev_id, int32_t user_id, int32_t finger, const std::string &file) {
    return Tessel_send_att_finger(id(dev_id), user_id, finger, file.c_str(), timeouts_.transfer_ms);
}

int32_t LibraryActions::delete_finger(uint32_t dev_id, int32_t user_id, int32_t finger) {
    return Tessel_delete_att_finger(id(dev_id), user_id, finger, timeouts_.request_ms);
}

int32_t LibraryActions::send_document(uint32_t dev_id, DocumentKind kind, const std::string &file) {
    const int32_t d = id(dev_id);
    const int32_t t = timeouts_.transfer_ms;
    switch (kind) {
        case DocumentKind::kAttendance: return Tessel_send_att_doc(d, file.c_str(), t);
        case DocumentKind::kRules: return Tessel_send_att_rule(d, file.c_str(), t);
        case DocumentKind::kNotes: return Tessel_send_att_note(d, file.c_str(), t);
        case DocumentKind::kAccess: return Tessel_send_access_doc(d, file.c_str(), t);
    }
    // Reached only by a kind outside the four cases, such as a cast integer; nothing is sent then.
    return TESSEL_E_REFUSED;
}

int32_t LibraryActions::start_firmware(uint32_t dev_id, const std::string &file) {
    return Tessel_dev_update(id(dev_id), file.c_str());
}

std::optional<int64_t> LibraryActions::transfer_offset(uint32_t dev_id) {
    int32_t offset = 0;
    // Keeps a failed query apart from a real offset of 0.
    if (Tessel_get_process(id(dev_id), &offset) != 0) return std::nullopt;
    return offset;
}

}  // namespace nuv::collect::http
