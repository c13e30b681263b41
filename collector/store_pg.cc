// The shared backend: PostgreSQL through libpq. Several collectors may write
// one database; the unique key on (dev_id, raw) makes a record that reaches
// two of them (a terminal that moved before its acknowledgement) one row.
// A lost connection is re-opened by the next call, so collection resumes
// when the server is back.
#include <libpq-fe.h>

#include <map>
#include <utility>
#include <string>

#include "store.h"

namespace nuv::collect {
namespace {

// The index of an entry is the version it starts from, and migrate runs the entries in order. One
// entry may hold several statements because exec sends it through PQexec, which accepts that;
// query could not run it. A database already at version 1 never runs entry 0 again, so a schema
// change needs a further entry.
const char *const kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE terminals ("
    "  dev_id BIGINT PRIMARY KEY,"
    "  serial TEXT NOT NULL DEFAULT '',"
    "  firmware TEXT NOT NULL DEFAULT '',"
    "  address TEXT NOT NULL DEFAULT '',"
    "  name TEXT NOT NULL DEFAULT '',"
    "  time_zone TEXT NOT NULL DEFAULT '',"
    "  last_seen TIMESTAMPTZ,"
    "  online BOOLEAN NOT NULL DEFAULT FALSE);"
    "CREATE TABLE records ("
    "  id BIGSERIAL PRIMARY KEY,"
    "  dev_id BIGINT NOT NULL,"
    "  record_no BIGINT NOT NULL,"
    "  raw BYTEA NOT NULL,"
    "  user_id TEXT,"
    "  punched_at TIMESTAMP,"
    "  state TEXT,"
    "  received_at TIMESTAMPTZ NOT NULL,"
    "  UNIQUE (dev_id, raw));"
    "CREATE INDEX records_by_terminal ON records (dev_id, record_no);"
    "CREATE INDEX records_by_user ON records (user_id, punched_at);"
    "CREATE TABLE frames ("
    "  id BIGSERIAL PRIMARY KEY,"
    "  dev_id BIGINT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  path TEXT NOT NULL,"
    "  bytes BIGINT NOT NULL,"
    "  received_at TIMESTAMPTZ NOT NULL);"
    "CREATE INDEX frames_by_terminal ON frames (dev_id, id);",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// Any number that identifies the collector's migration lock among other advisory locks.
constexpr const char *kMigrationLock = "SELECT pg_advisory_xact_lock(7317001)";

// Owns one PGresult and clears it once, which is why copying is deleted. A null pointer is
// acceptable, as PQclear ignores it; query relies on that when it hands a result on.
struct Result {
    PGresult *r = nullptr;
    explicit Result(PGresult *p) : r(p) {}
    ~Result() { PQclear(r); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    int rows() const { return PQntuples(r); }
    bool null(int row, int c) const { return PQgetisnull(r, row, c); }
    std::string text(int row, int c) const { return std::string(PQgetvalue(r, row, c), PQgetlength(r, row, c)); }
    std::optional<std::string> opt(int row, int c) const {
        if (null(row, c)) return std::nullopt;
        return text(row, c);
    }
    int64_t i64(int row, int c) const { return null(row, c) ? 0 : std::stoll(text(row, c)); }
};

// Parameters of one statement: texts, or NULL, or binary bytes.
class Params {
  public:
    void text(std::string v) { add(std::move(v), false, false); }
    void num(int64_t v) { add(std::to_string(v), false, false); }
    void opt(const std::optional<std::string> &v) { v ? add(*v, false, false) : add({}, true, false); }
    // Binary format makes libpq take the size from lengths_, so a zero byte inside a raw record
    // survives; a text parameter ends at its first zero byte.
    void bytes(std::string v) { add(std::move(v), false, true); }
    int count() const { return static_cast<int>(values_.size()); }
    // The pointers are rebuilt on every call because adding a parameter can reallocate values_ and
    // move the strings. The returned array holds good only until the next parameter is added or
    // this object ends.
    const char *const *values() {
        ptrs_.clear();
        for (size_t i = 0; i < values_.size(); ++i) ptrs_.push_back(nulls_[i] ? nullptr : values_[i].c_str());
        return ptrs_.data();
    }
    const int *lengths() const { return lengths_.data(); }
    const int *formats() const { return formats_.data(); }

  private:
    void add(std::string v, bool is_null, bool binary) {
        lengths_.push_back(static_cast<int>(v.size()));
        formats_.push_back(binary ? 1 : 0);
        nulls_.push_back(is_null);
        values_.push_back(std::move(v));
    }
    std::vector<std::string> values_;
    std::vector<int> lengths_, formats_;
    std::vector<bool> nulls_;
    std::vector<const char *> ptrs_;
};

// Holds one connection that its calls share without locking. A call that touches the database goes
// through ensure first; its statements then run through exec (plain SQL, several statements
// allowed) or query (one statement with parameters).
class PgStore final : public Store {
  public:
    explicit PgStore(std::string conninfo) : conninfo_(std::move(conninfo)) {
        connect();
        try {
            migrate();
        } catch (const StoreError &e) {
            throw StoreError("cannot use the PostgreSQL database " + redact_url(conninfo_) + ": " + e.what());
        }
    }
    ~PgStore() override { PQfinish(conn_); }

    std::string describe() const override { return redact_url(conninfo_); }

    // Numbers the records per terminal and sends them as one multi-row INSERT inside a
    // transaction. Suppose a terminal stands at 41 and sends three records, the second already
    // held: they are offered as 42, 43 and 44, two rows come back, and the result is stored 2,
    // repeated 1. Number 43 stays a gap, and the next batch starts at 45.
    InsertResult insert_records(std::span<const RecordIn> records) override {
        InsertResult result;
        // With no records the statement would have nothing after VALUES, which is a syntax error.
        if (records.empty()) return result;
        ensure();
        exec("BEGIN");
        try {
            load_last_no(records);
            std::map<uint32_t, int64_t> next;
            for (const RecordIn &in : records) next.emplace(in.dev_id, last_no_[in.dev_id]);
            std::string sql =
                "INSERT INTO records (dev_id, record_no, raw, user_id, punched_at, state, received_at) VALUES ";
            Params p;
            for (size_t i = 0; i < records.size(); ++i) {
                const RecordIn &in = records[i];
                // Placeholders count from $1 and each row takes seven: the second row has b = 7
                // and uses $8 to $14. The pushes below must keep the order of the columns.
                int b = p.count();
                sql += (i ? ",(" : "(") + param(b + 1) + "::bigint," + param(b + 2) + "::bigint," + param(b + 3) +
                       "::bytea," + param(b + 4) + "," + param(b + 5) + "::timestamp," + param(b + 6) +
                       ",to_timestamp(" + param(b + 7) + "::double precision / 1000))";
                p.num(in.dev_id);
                p.num(++next[in.dev_id]);
                p.bytes(in.raw);
                p.opt(in.user_id);
                p.opt(in.punched_at);
                p.opt(in.state);
                p.num(in.received_at_ms);
            }
            // A conflicting row, including a second copy within the same batch, is skipped without
            // an error and is missing from RETURNING, so the rows returned are exactly those newly
            // stored.
            sql += " ON CONFLICT (dev_id, raw) DO NOTHING RETURNING dev_id, record_no";
            Result r = query(sql, p);
            std::map<uint32_t, int64_t> stored;
            for (int i = 0; i < r.rows(); ++i) {
                auto dev = static_cast<uint32_t>(r.i64(i, 0));
                // Only the highest number really stored counts. If the tail of a batch was
                // repeated, its numbers were not used and can go to the next batch.
                stored[dev] = std::max(stored[dev], r.i64(i, 1));
            }
            exec("COMMIT");
            result.stored = r.rows();
            result.repeated = static_cast<int>(records.size()) - r.rows();
            for (auto &[dev, no] : stored) last_no_[dev] = std::max(last_no_[dev], no);
        } catch (...) {
            rollback();
            // A connection lost during COMMIT leaves it unknown whether the
            // rows are in; if they are, the retry stores nothing new and
            // these numbers would be handed out again. The next transaction
            // reads each terminal's highest record_no from the database.
            last_no_.clear();
            throw;
        }
        return result;
    }

    // A last_seen_ms of 0 becomes NULL, and since GREATEST skips NULLs in PostgreSQL the stored
    // time then stays. Otherwise the later time wins, so a late report cannot move it back. The
    // online flag has no such guard and is overwritten each time.
    void upsert_terminal(const TerminalRow &t) override {
        ensure();
        Params p;
        p.num(t.dev_id);
        p.text(t.serial);
        p.text(t.firmware);
        p.text(t.address);
        p.text(t.name);
        p.text(t.time_zone);
        p.num(t.last_seen_ms);
        p.text(t.online ? "true" : "false");
        query("INSERT INTO terminals (dev_id, serial, firmware, address, name, time_zone, last_seen, online) "
              "VALUES ($1, $2, $3, $4, $5, $6, CASE WHEN $7::bigint = 0 THEN NULL ELSE "
              "to_timestamp($7::double precision / 1000) END, $8) ON CONFLICT (dev_id) DO UPDATE SET "
              "serial = CASE WHEN $2 = '' THEN terminals.serial ELSE $2 END,"
              "firmware = CASE WHEN $3 = '' THEN terminals.firmware ELSE $3 END,"
              "address = CASE WHEN $4 = '' THEN terminals.address ELSE $4 END,"
              "name = CASE WHEN $5 = '' THEN terminals.name ELSE $5 END,"
              "time_zone = CASE WHEN $6 = '' THEN terminals.time_zone ELSE $6 END,"
              "last_seen = GREATEST(terminals.last_seen, EXCLUDED.last_seen), online = $8",
              p);
    }

    void set_status(std::span<const TerminalStatus> status) override {
        if (status.empty()) return;
        ensure();
        // These become array literals that unnest joins by position, so each terminal must add one
        // element to every list. Terminal 7 online and 9 offline give {7,9} and {true,false}.
        std::string ids, online, seen;
        for (const TerminalStatus &t : status) {
            const char *sep = ids.empty() ? "" : ",";
            ids += sep + std::to_string(t.dev_id);
            online += sep + std::string(t.online ? "true" : "false");
            seen += sep + std::to_string(t.last_seen_ms);
        }
        Params p;
        p.text("{" + ids + "}");
        p.text("{" + online + "}");
        p.text("{" + seen + "}");
        query("UPDATE terminals SET online = u.online, last_seen = GREATEST(terminals.last_seen, CASE WHEN u.seen = 0 "
              "THEN NULL ELSE to_timestamp(u.seen::double precision / 1000) END) "
              "FROM unnest($1::bigint[], $2::boolean[], $3::bigint[]) AS u(dev_id, online, seen) "
              "WHERE terminals.dev_id = u.dev_id",
              p);
    }

    void insert_frame(const FrameRow &f) override {
        ensure();
        Params p;
        p.num(f.dev_id);
        p.text(f.name);
        p.text(f.path);
        p.num(f.bytes);
        p.num(f.received_at_ms);
        query("INSERT INTO frames (dev_id, name, path, bytes, received_at) "
              "VALUES ($1, $2, $3, $4, to_timestamp($5::double precision / 1000))",
              p);
    }

    // A filter left unset is sent as NULL, and its IS NULL test then lets every row pass, so one
    // statement serves any combination. To read on, the caller passes the id of the last row as
    // after_id. The raw bytes travel as hex because query asks for text results.
    std::vector<StoredRecord> records(const RecordQuery &q) override {
        ensure();
        Params p;
        p.num(q.after_id);
        q.dev_id ? p.num(*q.dev_id) : p.opt(std::nullopt);
        p.opt(q.user_id);
        p.opt(q.punched_from);
        p.opt(q.punched_to);
        p.num(q.limit);
        Result r = query(
            "SELECT id, dev_id, record_no, encode(raw, 'hex'), user_id, to_char(punched_at, 'YYYY-MM-DD HH24:MI:SS'), "
            "state, (extract(epoch FROM received_at) * 1000)::bigint FROM records "
            "WHERE id > $1 AND ($2::bigint IS NULL OR dev_id = $2) AND ($3::text IS NULL OR user_id = $3) "
            "AND ($4::timestamp IS NULL OR punched_at >= $4) AND ($5::timestamp IS NULL OR punched_at < $5) "
            "ORDER BY id LIMIT $6",
            p);
        std::vector<StoredRecord> out;
        for (int i = 0; i < r.rows(); ++i) {
            StoredRecord s;
            s.id = r.i64(i, 0);
            s.dev_id = static_cast<uint32_t>(r.i64(i, 1));
            s.record_no = r.i64(i, 2);
            s.raw = from_hex(r.text(i, 3));
            s.user_id = r.opt(i, 4);
            s.punched_at = r.opt(i, 5);
            s.state = r.opt(i, 6);
            s.received_at_ms = r.i64(i, 7);
            out.push_back(std::move(s));
        }
        return out;
    }

    int64_t count_records(std::optional<uint32_t> dev_id) override {
        ensure();
        Params p;
        // query passes no parameter types, and the server could not infer one from a bare $1 IS
        // NULL, hence the cast in the SQL.
        dev_id ? p.num(*dev_id) : p.opt(std::nullopt);
        Result r = query("SELECT COUNT(*) FROM records WHERE $1::bigint IS NULL OR dev_id = $1", p);
        return r.i64(0, 0);
    }

    std::vector<TerminalRow> terminals() override {
        ensure();
        Params p;
        Result r = query("SELECT dev_id, serial, firmware, address, name, time_zone, "
                         "COALESCE((extract(epoch FROM last_seen) * 1000)::bigint, 0), online FROM terminals "
                         "ORDER BY dev_id",
                         p);
        std::vector<TerminalRow> out;
        for (int i = 0; i < r.rows(); ++i) {
            TerminalRow t;
            t.dev_id = static_cast<uint32_t>(r.i64(i, 0));
            t.serial = r.text(i, 1);
            t.firmware = r.text(i, 2);
            t.address = r.text(i, 3);
            t.name = r.text(i, 4);
            t.time_zone = r.text(i, 5);
            t.last_seen_ms = r.i64(i, 6);
            // Results arrive as text, where PostgreSQL writes a boolean as t or f.
            t.online = r.text(i, 7) == "t";
            out.push_back(std::move(t));
        }
        return out;
    }

    std::vector<FrameRow> frames(std::optional<uint32_t> dev_id, int64_t after_id, int limit) override {
        ensure();
        Params p;
        p.num(after_id);
        dev_id ? p.num(*dev_id) : p.opt(std::nullopt);
        p.num(limit);
        Result r = query("SELECT id, dev_id, name, path, bytes, (extract(epoch FROM received_at) * 1000)::bigint "
                         "FROM frames WHERE id > $1 AND ($2::bigint IS NULL OR dev_id = $2) ORDER BY id LIMIT $3",
                         p);
        std::vector<FrameRow> out;
        for (int i = 0; i < r.rows(); ++i) {
            FrameRow f;
            f.id = r.i64(i, 0);
            f.dev_id = static_cast<uint32_t>(r.i64(i, 1));
            f.name = r.text(i, 2);
            f.path = r.text(i, 3);
            f.bytes = r.i64(i, 4);
            f.received_at_ms = r.i64(i, 5);
            out.push_back(std::move(f));
        }
        return out;
    }

    int schema_version() override {
        ensure();
        Params p;
        Result r = query("SELECT COALESCE(MAX(version), 0) FROM collector_schema", p);
        return static_cast<int>(r.i64(0, 0));
    }

  private:
    static std::string param(int i) { return "$" + std::to_string(i); }

    // Two digits make a byte: 4a gives 4 << 4 | 10 = 74. OR-ing 0x20 folds A to F onto a to f. The
    // input must be hex digits, as encode writes them, since other characters are not rejected; an
    // odd last digit is dropped.
    static std::string from_hex(const std::string &h) {
        std::string out;
        out.reserve(h.size() / 2);
        auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(nib(h[i]) << 4 | nib(h[i + 1])));
        return out;
    }

    void connect() {
        if (conn_) PQfinish(conn_);
        conn_ = PQconnectdb(conninfo_.c_str());
        if (PQstatus(conn_) != CONNECTION_OK) {
            std::string msg = PQerrorMessage(conn_);
            while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
            PQfinish(conn_);
            // PQfinish has freed the connection, so the pointer is cleared: ensure then tries
            // again on the next call, and the destructor does not free it twice.
            conn_ = nullptr;
            throw StoreError("cannot connect to PostgreSQL at " + redact_url(conninfo_) + ": " + msg);
        }
        // Notices (e.g. "relation already exists, skipping") are not errors of ours.
        PQsetNoticeProcessor(conn_, [](void *, const char *) {}, nullptr);
    }
    // PQstatus reports what libpq already knows and sends nothing to the server. A connection that
    // dropped while idle can therefore still look fine here; the statement that follows fails with
    // StoreError, and the call after that reconnects.
    void ensure() {
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) connect();
    }

    // libpq keeps only the latest error of a connection, so the text has to be read before any
    // further statement; a ROLLBACK would replace it.
    std::string error_text() const {
        std::string msg = conn_ ? PQerrorMessage(conn_) : "no connection";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        return "PostgreSQL: " + msg;
    }

    void exec(const std::string &sql) {
        Result r(PQexec(conn_, sql.c_str()));
        auto st = PQresultStatus(r.r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw StoreError(error_text());
    }
    // Parameter types are left to the server (nullptr), which is why the SQL casts where the
    // context does not settle them. The final 0 asks for text results, which Result parses.
    Result query(const std::string &sql, Params &p) {
        Result r(PQexecParams(conn_, sql.c_str(), p.count(), nullptr, p.values(), p.lengths(), p.formats(), 0));
        auto st = PQresultStatus(r.r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw StoreError(error_text());
        return Result(std::exchange(r.r, nullptr));
    }
    // Runs inside catch blocks, so it ignores its own outcome and the first error stays the one
    // reported. On a lost connection nothing is sent, since the server drops the open transaction
    // itself.
    void rollback() {
        if (conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE)
            PQclear(PQexec(conn_, "ROLLBACK"));
    }

    // Fills last_no_ for terminals not yet in it, so a known terminal costs no query. A terminal
    // without records gets 0, and its first record number 1. An id repeated in the batch only
    // yields the same row again.
    void load_last_no(std::span<const RecordIn> records) {
        std::string ids;
        for (const RecordIn &in : records)
            if (!last_no_.contains(in.dev_id)) ids += (ids.empty() ? "" : ",") + std::to_string(in.dev_id);
        if (ids.empty()) return;
        Params p;
        p.text("{" + ids + "}");
        Result r = query("SELECT d, COALESCE((SELECT MAX(record_no) FROM records WHERE dev_id = d), 0) "
                         "FROM unnest($1::bigint[]) AS d",
                         p);
        for (int i = 0; i < r.rows(); ++i) last_no_[static_cast<uint32_t>(r.i64(i, 0))] = r.i64(i, 1);
    }

    // Everything runs in one transaction: PostgreSQL rolls back schema changes too, so a failing
    // step leaves tables and version as they were. The lock lasts until COMMIT or ROLLBACK and
    // must be taken before the version is read, so that a collector that had to wait sees the
    // version the other one left.
    void migrate() {
        exec("BEGIN");
        try {
            exec(kMigrationLock);  // two collectors starting at once migrate one after the other
            exec("CREATE TABLE IF NOT EXISTS collector_schema (version INTEGER NOT NULL)");
            Params none;
            int v = static_cast<int>(query("SELECT COALESCE(MAX(version), 0) FROM collector_schema", none).i64(0, 0));
            if (v > kSchemaVersion)
                throw StoreError("the database is at schema version " + std::to_string(v) +
                                 ", newer than this tessel-collect knows (" + std::to_string(kSchemaVersion) + ")");
            // A new database has an empty version table, so v is 0: entry 0 runs, the row becomes
            // 1 and the loop ends. At version 1 nothing runs.
            for (; v < kSchemaVersion; ++v) {
                exec(kMigrations[v]);
                exec("DELETE FROM collector_schema");
                exec("INSERT INTO collector_schema (version) VALUES (" + std::to_string(v + 1) + ")");
            }
            exec("COMMIT");
        } catch (...) {
            rollback();
            throw;
        }
    }

    std::string conninfo_;
    PGconn *conn_ = nullptr;
    // Highest record_no per terminal seen by this collector; a numbering aid
    // only (another collector may have moved it on): the unique key keeps
    // records single.
    std::map<uint32_t, int64_t> last_no_;
};

}  // namespace

std::unique_ptr<Store> open_postgres(const std::string &conninfo) { return std::make_unique<PgStore>(conninfo); }

}  // namespace nuv::collect
