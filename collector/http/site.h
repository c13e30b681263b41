// What the HTTP side needs from the collector: the stored terminals, records
// and frames, the collector's counters, and the actions on terminals. The
// collector implements SiteData over its store; TerminalActions has one real
// implementation over the C interface (library_actions.h).
//
// Both are called from the HTTP server's worker threads, several at a time:
// implementations must be thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nuv::collect::http {

struct TerminalView {
    uint32_t dev_id = 0;
    std::string name, serial, firmware, address;
    int64_t last_seen_ms = 0;  // Unix time; 0: never seen
    bool online = false;
    int64_t records = 0;                  // records stored from this terminal
    std::optional<int64_t> clock_drift_s;  // terminal clock minus ours, when known
    int lock_state = -1;                   // -1: not known
};

struct RecordFilter {
    std::optional<uint32_t> dev_id;
    std::optional<std::string> user_id;
    std::optional<std::string> from;  // inclusive, "yyyy-mm-dd hh:mm:ss"
    std::optional<std::string> to;    // exclusive
    int64_t after_id = 0;             // the cursor: records with a larger id
    int limit = 100;
};

struct RecordView {
    int64_t id = 0;
    uint32_t dev_id = 0;
    int64_t record_no = 0;
    std::string raw;  // as received; not necessarily UTF-8
    std::optional<std::string> user_id, punched_at, state;
    int64_t received_at_ms = 0;
};

struct FrameView {
    int64_t id = 0;
    uint32_t dev_id = 0;
    std::string name;  // the terminal's own name text
    std::string path;  // relative to frames_dir(), "/"-separated
    int64_t bytes = 0;
    int64_t received_at_ms = 0;
};

struct SiteCounters {
    uint64_t records_stored = 0;
    uint64_t records_acknowledged = 0;
    uint64_t repeats_dropped = 0;
    uint64_t frame_bytes = 0;  // frames written to disk
    uint64_t db_operations = 0;
    double db_seconds = 0;  // summed over db_operations
};

// Thrown by SiteData when the data cannot be read now (the database is
// down); the API answers 503 with the reason.
class SiteUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class SiteData {
  public:
    virtual ~SiteData() = default;
    virtual std::vector<TerminalView> terminals() = 0;
    virtual std::vector<RecordView> records(const RecordFilter &f) = 0;
    virtual std::vector<FrameView> frames(std::optional<uint32_t> dev_id, int64_t after_id, int limit) = 0;
    virtual std::filesystem::path frames_dir() = 0;
    virtual SiteCounters counters() = 0;
};

// Results of the actions: the Tessel_* result code (0 success, negative
// failures as in NUV_link_api.h).
struct CommandAnswer {
    int32_t result = 0;
    int32_t answer_int = 0;
    std::string answer;
};

enum class DocumentKind { kAttendance, kRules, kNotes, kAccess };

class TerminalActions {
  public:
    virtual ~TerminalActions() = default;
    virtual int32_t lock(uint32_t dev_id, bool locked) = 0;
    virtual int32_t set_clock(uint32_t dev_id, const std::string &time) = 0;  // "yyyy-mm-dd hh:mm:ss"
    virtual CommandAnswer command(uint32_t dev_id, const std::string &text, bool with_answer) = 0;
    // These read their content from a local file; they block until the
    // terminal has it (or the transfer failed).
    virtual int32_t send_photo(uint32_t dev_id, int32_t user_id, const std::string &file) = 0;
    virtual int32_t delete_photo(uint32_t dev_id, int32_t user_id) = 0;
    virtual int32_t send_finger(uint32_t dev_id, int32_t user_id, int32_t finger, const std::string &file) = 0;
    virtual int32_t delete_finger(uint32_t dev_id, int32_t user_id, int32_t finger) = 0;
    virtual int32_t send_document(uint32_t dev_id, DocumentKind kind, const std::string &file) = 0;
    // Returns at once; the terminal pulls the image afterwards.
    virtual int32_t start_firmware(uint32_t dev_id, const std::string &file) = 0;
    // Bytes of the running document or upload transfer, when one runs.
    virtual std::optional<int64_t> transfer_offset(uint32_t dev_id) = 0;
};

}  // namespace nuv::collect::http
