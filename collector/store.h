// Where the collector keeps what terminals send: records, terminals, frames.
//
// One small interface with two backends (SQLite, PostgreSQL). Every call
// either completes or throws StoreError and leaves the database as it was:
// insert_records commits all of its records in one transaction or none, so
// the caller acknowledges records to their terminals only after it returned.
// A Store is used by one thread at a time; the HTTP side opens its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace nuv::collect {

class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One line of a record as a terminal handed it over, with what could be read from it.
struct RecordIn {
    uint32_t dev_id = 0;
    std::string raw;  // the bytes as received, not necessarily UTF-8
    std::optional<std::string> user_id;
    std::optional<std::string> punched_at;  // "yyyy-mm-dd hh:mm:ss", the terminal's own clock
    std::optional<std::string> state;
    int64_t received_at_ms = 0;  // Unix time in ms
};

struct StoredRecord {
    int64_t id = 0;         // increases with every stored record: the pagination cursor
    uint32_t dev_id = 0;
    int64_t record_no = 0;  // per terminal, increasing in the order stored (gaps possible)
    std::string raw;
    std::optional<std::string> user_id, punched_at, state;
    int64_t received_at_ms = 0;
};

// Filters of a records query; results come in id order after after_id.
struct RecordQuery {
    std::optional<uint32_t> dev_id;
    std::optional<std::string> user_id;
    std::optional<std::string> punched_from;  // inclusive, "yyyy-mm-dd hh:mm:ss"
    std::optional<std::string> punched_to;    // exclusive
    int64_t after_id = 0;
    int limit = 100;
};

struct TerminalRow {
    uint32_t dev_id = 0;
    std::string serial, firmware, address;
    std::string name, time_zone;  // from the settings; empty when not set
    int64_t last_seen_ms = 0;     // 0: never
    bool online = false;
};

struct TerminalStatus {
    uint32_t dev_id = 0;
    bool online = false;
    int64_t last_seen_ms = 0;  // 0: leave as it is
};

struct FrameRow {
    int64_t id = 0;
    uint32_t dev_id = 0;
    std::string name;  // the terminal's name text of the frame
    std::string path;  // the file, under the frames folder
    int64_t bytes = 0;
    int64_t received_at_ms = 0;
};

struct InsertResult {
    int stored = 0;    // new records
    int repeated = 0;  // already held: no-ops
};

class Store {
  public:
    virtual ~Store() = default;
    virtual std::string describe() const = 0;  // e.g. "sqlite:/var/lib/x.db", without any password

    // One transaction: every record is stored or already there, or nothing changed.
    virtual InsertResult insert_records(std::span<const RecordIn> records) = 0;
    // Creates or updates the row; empty serial/firmware/address/name/time_zone keep what is stored.
    virtual void upsert_terminal(const TerminalRow &t) = 0;
    // Online flags and last_seen of many terminals in one transaction; rows not there are skipped.
    virtual void set_status(std::span<const TerminalStatus> status) = 0;
    virtual void insert_frame(const FrameRow &f) = 0;

    virtual std::vector<StoredRecord> records(const RecordQuery &q) = 0;
    virtual int64_t count_records(std::optional<uint32_t> dev_id) = 0;
    virtual std::vector<TerminalRow> terminals() = 0;
    virtual std::vector<FrameRow> frames(std::optional<uint32_t> dev_id, int64_t after_id, int limit) = 0;
    // The schema version the database is at after opening.
    virtual int schema_version() = 0;
};

// "sqlite:PATH", a bare path, or "postgresql://..." / "postgres://...".
// Opens (creating and migrating as needed); throws StoreError naming the problem.
std::unique_ptr<Store> open_store(const std::string &url);
std::unique_ptr<Store> open_sqlite(const std::string &path);
std::unique_ptr<Store> open_postgres(const std::string &conninfo);

// The URL with any password replaced by "***", for logs and messages.
std::string redact_url(const std::string &url);

// Versioned migrations: step i takes the schema from version i to i+1.
constexpr int kSchemaVersion = 1;

}  // namespace nuv::collect
