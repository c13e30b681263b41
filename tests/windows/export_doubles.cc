// Stand-ins for the Tessel_* exports: the automation class is tested on its
// own, so every export records that it ran and with which texts, and the
// few that fill outputs do what the test asks.
#include "export_doubles.h"

#include <cstdio>

namespace nuv::test {

// Replaces the exports with functions that do no device work: they pass their own name and
// incoming texts to record(), which logs the call and looks up the result a test stored under that
// name. The ones with outputs near the end also copy info, out_a, out_b or out_text from the log
// to the caller, in some cases depending on that result. The log is a single object created on
// first use and kept until the process ends, so it has to be reset before a test sets its results,
// or those of the previous test still apply. Nothing here locks, so calls must not overlap.
ExportLog &export_log() {
    static ExportLog log;
    return log;
}

namespace {

// Appends to calls but replaces texts: after two calls the log holds both names and just the
// second call's texts. Integer arguments are not passed in, so a test cannot check them through
// the log. The result has to be stored before the call, under the exact export name.
int32_t record(const char *name, std::initializer_list<const char *> texts = {}) {
    ExportLog &log = export_log();
    log.calls.push_back(name);
    log.texts.clear();
    // A null pointer must not reach the std::string constructor, and it has to stay distinct from
    // an empty text: null is stored as nullopt, "" as a string of length 0.
    for (const char *t : texts) log.texts.push_back(t ? std::optional<std::string>(t) : std::nullopt);
    // Looking up with find() adds no entry for a name the test did not set; the 0 returned then
    // means success to Tessel_search_get but not online to Tessel_get_online.
    auto it = log.results.find(name);
    return it == log.results.end() ? 0 : it->second;
}

}  // namespace
}  // namespace nuv::test

using nuv::test::export_log;
using nuv::test::record;

extern "C" {

int32_t TESSEL_CALL Tessel_init(const char *ser_ip, int32_t, const char *key) {
    return record("Tessel_init", {ser_ip, key});
}
int32_t TESSEL_CALL Tessel_set_agent_key(const char *agent_key) {
    return record("Tessel_set_agent_key", {agent_key});
}
int32_t TESSEL_CALL Tessel_search_go(int32_t) {
    return record("Tessel_search_go");
}
int32_t TESSEL_CALL Tessel_connect_dev(const char *dev_ip, int32_t, int32_t) {
    return record("Tessel_connect_dev", {dev_ip});
}
int32_t TESSEL_CALL Tessel_connect_noip(int32_t, int32_t, int32_t) {
    return record("Tessel_connect_noip");
}
int32_t TESSEL_CALL Tessel_disconnect_dev(int32_t) {
    return record("Tessel_disconnect_dev");
}
// The text buffer is neither filled nor logged, so after the call it still holds what the caller
// put there.
int32_t TESSEL_CALL Tessel_get_onlineEx(int32_t, int32_t, char *, int32_t) {
    return record("Tessel_get_onlineEx");
}
int32_t TESSEL_CALL Tessel_get_remain(int32_t, int32_t *, int32_t *) {
    return record("Tessel_get_remain");
}
int32_t TESSEL_CALL Tessel_get_wait_online(int32_t *, int32_t) {
    return record("Tessel_get_wait_online");
}
int32_t TESSEL_CALL Tessel_select_dev(int32_t, int32_t) {
    return record("Tessel_select_dev");
}
int32_t TESSEL_CALL Tessel_send_cmd(int32_t, const char *cmd_line, int32_t) {
    return record("Tessel_send_cmd", {cmd_line});
}
int32_t TESSEL_CALL Tessel_lock_dev(int32_t, int32_t, int32_t) {
    return record("Tessel_lock_dev");
}
int32_t TESSEL_CALL Tessel_set_datatime(int32_t, const char *datatime, int32_t) {
    return record("Tessel_set_datatime", {datatime});
}
int32_t TESSEL_CALL Tessel_set_ip(int32_t, const char *ip_addr, const char *mask_addr,
                                  const char *gateway_addr) {
    return record("Tessel_set_ip", {ip_addr, mask_addr, gateway_addr});
}
// Just the directory is logged; the list buffer and the integer behind the pointer stay as the
// caller prepared them, whatever result is set.
int32_t TESSEL_CALL Tessel_file_getlist(int32_t, const char *dev_dir, char *, int32_t *, int32_t, int32_t) {
    return record("Tessel_file_getlist", {dev_dir});
}
int32_t TESSEL_CALL Tessel_file_mkdir(int32_t, const char *dev_dir, int32_t) {
    return record("Tessel_file_mkdir", {dev_dir});
}
int32_t TESSEL_CALL Tessel_file_delete(int32_t, const char *dev_file, int32_t) {
    return record("Tessel_file_delete", {dev_file});
}
int32_t TESSEL_CALL Tessel_file_rename(int32_t, const char *old_path, const char *new_path, int32_t) {
    return record("Tessel_file_rename", {old_path, new_path});
}
// Device path first, local path second. Tessel_file_send takes them the other way round, and texts
// keeps the parameter order of the export called.
int32_t TESSEL_CALL Tessel_file_get(int32_t, const char *dev_path, const char *local_path, int32_t) {
    return record("Tessel_file_get", {dev_path, local_path});
}
int32_t TESSEL_CALL Tessel_file_send(int32_t, const char *local_path, const char *dev_path, int32_t) {
    return record("Tessel_file_send", {local_path, dev_path});
}
int32_t TESSEL_CALL Tessel_dev_update(int32_t, const char *image_path) {
    return record("Tessel_dev_update", {image_path});
}
int32_t TESSEL_CALL Tessel_get_process(int32_t, int32_t *) {
    return record("Tessel_get_process");
}
int32_t TESSEL_CALL Tessel_send_docfile(int32_t, int32_t, const char *file_name, const char *doc_file_path,
                                        int32_t) {
    return record("Tessel_send_docfile", {file_name, doc_file_path});
}
int32_t TESSEL_CALL Tessel_send_att_doc(int32_t, const char *doc_file_path, int32_t) {
    return record("Tessel_send_att_doc", {doc_file_path});
}
int32_t TESSEL_CALL Tessel_send_att_rule(int32_t, const char *doc_file_path, int32_t) {
    return record("Tessel_send_att_rule", {doc_file_path});
}
int32_t TESSEL_CALL Tessel_send_att_note(int32_t, const char *doc_file_path, int32_t) {
    return record("Tessel_send_att_note", {doc_file_path});
}
int32_t TESSEL_CALL Tessel_send_att_photo(int32_t, int32_t, const char *doc_file_path, int32_t) {
    return record("Tessel_send_att_photo", {doc_file_path});
}
int32_t TESSEL_CALL Tessel_send_att_finger(int32_t, int32_t, int32_t, const char *doc_file_path, int32_t) {
    return record("Tessel_send_att_finger", {doc_file_path});
}
int32_t TESSEL_CALL Tessel_send_access_doc(int32_t, const char *doc_file_path, int32_t) {
    return record("Tessel_send_access_doc", {doc_file_path});
}
int32_t TESSEL_CALL Tessel_delete_att_photo(int32_t, int32_t, int32_t) {
    return record("Tessel_delete_att_photo");
}
int32_t TESSEL_CALL Tessel_delete_att_finger(int32_t, int32_t, int32_t, int32_t) {
    return record("Tessel_delete_att_finger");
}
int32_t TESSEL_CALL Tessel_select_record(int32_t *, int32_t) {
    return record("Tessel_select_record");
}
int32_t TESSEL_CALL Tessel_record_mode(int32_t) {
    return record("Tessel_record_mode");
}
int32_t TESSEL_CALL Tessel_record_ack(int32_t) {
    return record("Tessel_record_ack");
}
// pic_path is an input and is logged, while the char buffer before it is left unwritten.
int32_t TESSEL_CALL Tessel_get_frame(int32_t, char *, const char *pic_path, int32_t) {
    return record("Tessel_get_frame", {pic_path});
}
int32_t TESSEL_CALL Tessel_select_frame(int32_t *, int32_t) {
    return record("Tessel_select_frame");
}

// The exports with outputs.
int32_t TESSEL_CALL Tessel_get_online(int32_t, int32_t, DeviceInfo *info, int32_t) {
    int32_t r = record("Tessel_get_online");
    // Exactly 1 releases the data. The default 0, negative results and other positive ones such as
    // 104 leave the caller's structure untouched.
    if (r == 1) *info = export_log().info;
    return r;
}

int32_t TESSEL_CALL Tessel_search_get(int32_t *ret_devid, int32_t *ret_devtype, DeviceInfo *info) {
    int32_t r = record("Tessel_search_get");
    // Success is 0 here, unlike the 1 of Tessel_get_online, so a test that sets no result gets its
    // outputs filled. The two integers come from out_a and out_b, not from info, which lets a test
    // tell which of the two sources the caller used.
    if (r == 0) {
        *info = export_log().info;
        *ret_devid = export_log().out_a;
        *ret_devtype = export_log().out_b;
    }
    return r;
}

// Writes its outputs only when it has a result, as the real one does.
int32_t TESSEL_CALL Tessel_search_get_Ex(int32_t *ret_devid, int32_t *ret_devtype, char *ret_devinfo) {
    int32_t r = record("Tessel_search_get_Ex");
    if (r == 0) {
        *ret_devid = export_log().out_a;
        *ret_devtype = export_log().out_b;
        // The caller's buffer must hold TESSEL_INFO_TEXT_SIZE bytes; a longer out_text is cut to
        // fit and still ends in a NUL.
        snprintf(ret_devinfo, TESSEL_INFO_TEXT_SIZE, "%s", export_log().out_text.c_str());
    }
    return r;
}

int32_t TESSEL_CALL Tessel_get_record(int32_t, int32_t *ret_type, char *ret_char, int32_t) {
    int32_t r = record("Tessel_get_record");
    // Zero and positive results both deliver: 113 writes out_a and out_text, -2 writes nothing.
    if (r >= 0) {
        *ret_type = export_log().out_a;
        snprintf(ret_char, TESSEL_REPLY_TEXT_SIZE, "%s", export_log().out_text.c_str());
    }
    return r;
}

int32_t TESSEL_CALL Tessel_send_cmd_ret(int32_t, const char *cmd_line, int32_t *cmd_ret_int,
                                        char *cmd_ret_strbuf, int32_t) {
    int32_t r = record("Tessel_send_cmd_ret", {cmd_line});
    *cmd_ret_int = export_log().out_a;
    // The outputs are written even for a negative result, so both pointers must be valid on each
    // call.
    snprintf(cmd_ret_strbuf, TESSEL_REPLY_TEXT_SIZE, "%s", export_log().out_text.c_str());
    return r;
}

int32_t TESSEL_CALL Tessel_autosave_frame(int32_t, const char *save_dir) {
    return record("Tessel_autosave_frame", {save_dir});
}
}
