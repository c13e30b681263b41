// The embedded backend: one SQLite file, WAL journal, synchronous FULL, so a
// committed transaction survives a crash of the process or of the machine.
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <string>

#include "store.h"

namespace nuv::collect {
namespace {

const char *const kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE terminals ("
    "  dev_id INTEGER PRIMARY KEY,"
    "  serial TEXT NOT NULL DEFAULT '',"
    "  firmware TEXT NOT NULL DEFAULT '',"
    "  address TEXT NOT NULL DEFAULT '',"
    "  name TEXT NOT NULL DEFAULT '',"
    "  time_zone TEXT NOT NULL DEFAULT '',"
    "  last_seen INTEGER NOT NULL DEFAULT 0,"
    "  online INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE records ("
    "  id INTEGER PRIMARY KEY,"
    "  dev_id INTEGER NOT NULL,"
    "  record_no INTEGER NOT NULL,"
    "  raw BLOB NOT NULL,"
    "  user_id TEXT,"
    "  punched_at TEXT,"
    "  state TEXT,"
    "  received_at INTEGER NOT NULL,"
    "  UNIQUE (dev_id, raw));"
    "CREATE INDEX records_by_terminal ON records (dev_id, record_no);"
    "CREATE INDEX records_by_user ON records (user_id, punched_at);"
    "CREATE TABLE frames ("
    "  id INTEGER PRIMARY KEY,"
    "  dev_id INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  path TEXT NOT NULL,"
    "  bytes INTEGER NOT NULL,"
    "  received_at INTEGER NOT NULL);"
    "CREATE INDEX frames_by_terminal ON frames (dev_id, id);",
};
// Entry v lifts the schema from version v to v + 1, so a new migration is one more array entry
// together with kSchemaVersion raised by one. Doing only half of that stops the build here.
static_assert(std::size(kMigrations) == kSchemaVersion);

// Owns one prepared statement. Parameters count from 1 and columns from 0, and the column getters
// mean something only after step() has returned true.
class Statement {
  public:
    // When the prepare fails SQLite leaves s_ null, so throwing here leaks nothing even though the
    // destructor will not run.
    Statement(sqlite3 *db, const char *sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK)
            throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(s_); }
    // A copy would finalize the same handle a second time.
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Makes the statement ready for another run. It has to come before the new binds, because
    // SQLite refuses to bind to a statement in mid-run; the bindings are cleared separately, since
    // a reset alone keeps the old values.
    void reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    void bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
    void bind(int i, const std::string &v) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's string may go away
        // before step(). The explicit length keeps NUL bytes inside the text.
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    // An absent value becomes NULL, which insert_records() stores as an unknown column and
    // records() reads as a filter that is switched off.
    void bind(int i, const std::optional<std::string> &v) {
        if (v) bind(i, *v);
        else sqlite3_bind_null(s_, i);
    }
    // SQLite never treats a blob and a text as equal, so raw must be bound as a blob on every
    // insert for the unique key to recognise a repeat.
    void bind_blob(int i, const std::string &v) {
        sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    // True while a row is there; throws on an error.
    bool step() {
        int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db_));
    }
    int64_t i64(int c) { return sqlite3_column_int64(s_, c); }
    // Reads both TEXT and BLOB columns. The length is asked for after the pointer, so it belongs
    // to the same representation. SQLite returns a null pointer for NULL and for an empty blob,
    // and both become an empty string.
    std::string text(int c) {
        auto p = static_cast<const char *>(sqlite3_column_blob(s_, c));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, c))) : std::string();
    }
    std::optional<std::string> opt(int c) {
        // The type has to be checked first, because text() cannot tell NULL from an empty value.
        if (sqlite3_column_type(s_, c) == SQLITE_NULL) return std::nullopt;
        return text(c);
    }

  private:
    sqlite3 *db_;
    sqlite3_stmt *s_ = nullptr;
};

class SqliteStore final : public Store {
  public:
    explicit SqliteStore(const std::string &path) : path_(path) {
        int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            // A failed open usually still yields a handle that holds the message, so it is read
            // before the close. Without a handle only the result code can be turned into text.
            std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            db_ = nullptr;
            throw StoreError("cannot open the SQLite database " + path + ": " + msg);
        }
        sqlite3_busy_timeout(db_, 5000);
        // Members are complete once the constructor body runs, so the thread can use the mutex and
        // flag declared after it. From here on a failure has to stop the thread before the
        // exception leaves.
        checkpointer_ = std::thread([this] { checkpoint_loop(); });
        try {
            enter_wal();
            // In WAL mode FULL syncs the WAL at each commit, whereas NORMAL could lose the latest
            // commits in a power cut.
            exec("PRAGMA synchronous=FULL");
            exec("PRAGMA foreign_keys=ON");
            // Every transaction touches the newest index pages of each of its
            // terminals (three indexes, some hundred terminals): a cache smaller
            // than that reads them back from the file on every commit.
            exec("PRAGMA cache_size=-32768");
            migrate();
            // Checkpoints run on a connection of their own (below), so a commit
            // never waits for the WAL to be copied into the database file.
            exec("PRAGMA wal_autocheckpoint=0");
        } catch (const StoreError &e) {
            {
                // The destructor does not run for an object whose constructor throws, so its
                // shutdown steps are repeated here. Destroying a std::thread that is still
                // joinable would end the process.
                std::lock_guard<std::mutex> g(checkpoint_mutex_);
                closing_ = true;
            }
            checkpoint_cv_.notify_all();
            checkpointer_.join();
            sqlite3_close(db_);
            db_ = nullptr;
            throw StoreError("cannot use the SQLite database " + path + ": " + e.what());
        }
    }
    ~SqliteStore() override {
        {
            // Setting the flag under the mutex keeps the loop from missing the wake-up between
            // testing the flag and going to sleep.
            std::lock_guard<std::mutex> g(checkpoint_mutex_);
            closing_ = true;
        }
        checkpoint_cv_.notify_all();
        if (checkpointer_.joinable()) checkpointer_.join();
        // Finalized before the close, because sqlite3_close() refuses to close a connection that
        // still has statements.
        insert_.reset();
        // With the thread gone, this moves what is left in the WAL into the database file and cuts
        // the WAL to zero length. The result can be ignored: frames that were not copied stay in
        // the WAL for the next open.
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_close(db_);
    }

    std::string describe() const override { return "sqlite:" + path_; }

    // Stores the batch in one transaction and numbers new records per terminal. If a terminal's
    // last number is 41 and raw lines A, A, B arrive, A gets 42, the second A counts as repeated
    // and uses no number, and B gets 43: stored 2, repeated 1.
    InsertResult insert_records(std::span<const RecordIn> records) override {
        InsertResult r;
        if (records.empty()) return r;
        // Prepared at the first batch and kept, so later batches skip the parsing. Only a clash on
        // (dev_id, raw) is passed over; a breach of another constraint still throws.
        if (!insert_)
            insert_ = std::make_unique<Statement>(
                db_,
                "INSERT INTO records (dev_id, record_no, raw, user_id, punched_at, state, received_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (dev_id, raw) DO NOTHING");
        std::map<uint32_t, int64_t> next;  // committed into last_no_ only after the commit
        begin();
        try {
            for (const RecordIn &in : records) {
                auto it = next.find(in.dev_id);
                // The terminal's first record in this batch looks up its starting number. This
                // happens inside the write transaction, so a number read from the table cannot be
                // overtaken by another writer before the commit.
                if (it == next.end()) it = next.emplace(in.dev_id, last_no(in.dev_id)).first;
                insert_->reset();
                insert_->bind(1, static_cast<int64_t>(in.dev_id));
                insert_->bind(2, it->second + 1);
                insert_->bind_blob(3, in.raw);
                insert_->bind(4, in.user_id);
                insert_->bind(5, in.punched_at);
                insert_->bind(6, in.state);
                insert_->bind(7, in.received_at_ms);
                insert_->step();
                // A skipped repeat changes no row, so the count is 0 and the number stays free for
                // the next new record.
                if (sqlite3_changes(db_) == 1) {
                    ++it->second;
                    ++r.stored;
                } else {
                    ++r.repeated;
                }
            }
            commit();
        } catch (...) {
            rollback();
            throw;
        }
        // Copying these earlier would leave gaps in the numbering after a rollback.
        for (auto &[dev, no] : next) last_no_[dev] = no;
        return r;
    }

    // An empty string means "not known" and keeps the stored value, while online is overwritten.
    // With name "Gate" and last_seen 900 stored, an update with an empty name and last_seen 700
    // leaves both as they were.
    void upsert_terminal(const TerminalRow &t) override {
        Statement s(db_,
                    "INSERT INTO terminals (dev_id, serial, firmware, address, name, time_zone, last_seen, online) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (dev_id) DO UPDATE SET "
                    "serial = CASE WHEN ?2 = '' THEN serial ELSE ?2 END,"
                    "firmware = CASE WHEN ?3 = '' THEN firmware ELSE ?3 END,"
                    "address = CASE WHEN ?4 = '' THEN address ELSE ?4 END,"
                    "name = CASE WHEN ?5 = '' THEN name ELSE ?5 END,"
                    "time_zone = CASE WHEN ?6 = '' THEN time_zone ELSE ?6 END,"
                    "last_seen = MAX(last_seen, ?7), online = ?8");
        s.bind(1, static_cast<int64_t>(t.dev_id));
        s.bind(2, t.serial);
        s.bind(3, t.firmware);
        s.bind(4, t.address);
        s.bind(5, t.name);
        s.bind(6, t.time_zone);
        s.bind(7, t.last_seen_ms);
        s.bind(8, int64_t{t.online});
        s.step();
    }

    // Only updates: a terminal without a row matches nothing and is passed over without an error.
    // last_seen never moves backwards.
    void set_status(std::span<const TerminalStatus> status) override {
        if (status.empty()) return;
        Statement s(db_, "UPDATE terminals SET online = ?2, last_seen = MAX(last_seen, ?3) WHERE dev_id = ?1");
        begin();
        try {
            for (const TerminalStatus &t : status) {
                s.reset();
                s.bind(1, static_cast<int64_t>(t.dev_id));
                s.bind(2, int64_t{t.online});
                s.bind(3, t.last_seen_ms);
                s.step();
            }
            commit();
        } catch (...) {
            rollback();
            throw;
        }
    }

    // A single statement is its own transaction. The table has no unique key on the path, so a
    // second call with the same frame adds a second row.
    void insert_frame(const FrameRow &f) override {
        Statement s(db_, "INSERT INTO frames (dev_id, name, path, bytes, received_at) VALUES (?1, ?2, ?3, ?4, ?5)");
        s.bind(1, static_cast<int64_t>(f.dev_id));
        s.bind(2, f.name);
        s.bind(3, f.path);
        s.bind(4, f.bytes);
        s.bind(5, f.received_at_ms);
        s.step();
    }

    // Pages by id: the caller passes the last id it received as after_id. Times compare as text
    // over a half-open range, so punched_to "2026-03-02" leaves out "2026-03-02 08:00:00", which
    // sorts after its own prefix. A record without a time drops out as soon as either bound is
    // set.
    std::vector<StoredRecord> records(const RecordQuery &q) override {
        Statement s(db_,
                    "SELECT id, dev_id, record_no, raw, user_id, punched_at, state, received_at FROM records "
                    "WHERE id > ?1 AND (?2 IS NULL OR dev_id = ?2) AND (?3 IS NULL OR user_id = ?3) "
                    "AND (?4 IS NULL OR punched_at >= ?4) AND (?5 IS NULL OR punched_at < ?5) "
                    "ORDER BY id LIMIT ?6");
        s.bind(1, q.after_id);
        // A parameter left unbound is NULL to SQLite, which switches this filter off.
        if (q.dev_id) s.bind(2, static_cast<int64_t>(*q.dev_id));
        s.bind(3, q.user_id);
        s.bind(4, q.punched_from);
        s.bind(5, q.punched_to);
        // SQLite reads a negative LIMIT as no limit at all, and zero returns no rows.
        s.bind(6, static_cast<int64_t>(q.limit));
        std::vector<StoredRecord> out;
        while (s.step()) {
            StoredRecord r;
            r.id = s.i64(0);
            r.dev_id = static_cast<uint32_t>(s.i64(1));
            r.record_no = s.i64(2);
            r.raw = s.text(3);
            r.user_id = s.opt(4);
            r.punched_at = s.opt(5);
            r.state = s.opt(6);
            r.received_at_ms = s.i64(7);
            out.push_back(std::move(r));
        }
        return out;
    }

    int64_t count_records(std::optional<uint32_t> dev_id) override {
        Statement s(db_, "SELECT COUNT(*) FROM records WHERE ?1 IS NULL OR dev_id = ?1");
        if (dev_id) s.bind(1, static_cast<int64_t>(*dev_id));
        // COUNT yields one row even for an empty table, so the result of step() needs no check.
        s.step();
        return s.i64(0);
    }

    std::vector<TerminalRow> terminals() override {
        Statement s(db_,
                    "SELECT dev_id, serial, firmware, address, name, time_zone, last_seen, online FROM terminals "
                    "ORDER BY dev_id");
        std::vector<TerminalRow> out;
        while (s.step()) {
            TerminalRow t;
            t.dev_id = static_cast<uint32_t>(s.i64(0));
            t.serial = s.text(1);
            t.firmware = s.text(2);
            t.address = s.text(3);
            t.name = s.text(4);
            t.time_zone = s.text(5);
            t.last_seen_ms = s.i64(6);
            t.online = s.i64(7) != 0;
            out.push_back(std::move(t));
        }
        return out;
    }

    // Pages in the same way as records(): ids above after_id, in rising order, with dev_id left
    // unbound to cover all terminals.
    std::vector<FrameRow> frames(std::optional<uint32_t> dev_id, int64_t after_id, int limit) override {
        Statement s(db_,
                    "SELECT id, dev_id, name, path, bytes, received_at FROM frames "
                    "WHERE id > ?1 AND (?2 IS NULL OR dev_id = ?2) ORDER BY id LIMIT ?3");
        s.bind(1, after_id);
        if (dev_id) s.bind(2, static_cast<int64_t>(*dev_id));
        s.bind(3, static_cast<int64_t>(limit));
        std::vector<FrameRow> out;
        while (s.step()) {
            FrameRow f;
            f.id = s.i64(0);
            f.dev_id = static_cast<uint32_t>(s.i64(1));
            f.name = s.text(2);
            f.path = s.text(3);
            f.bytes = s.i64(4);
            f.received_at_ms = s.i64(5);
            out.push_back(std::move(f));
        }
        return out;
    }

    // An empty table gives 0, the state migrate() meets right after creating it. A missing table
    // makes the prepare throw instead.
    int schema_version() override {
        Statement s(db_, "SELECT version FROM schema_version");
        return s.step() ? static_cast<int>(s.i64(0)) : 0;
    }

  private:
    // Switching a new file to WAL takes an exclusive lock, and SQLite answers
    // "locked" at once instead of calling the busy handler when another
    // connection is switching it too: try again for as long as the busy time-out.
    void enter_wal() {
        for (int tries = 0;; ++tries) {
            int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) return;
            // Up to 500 pauses of 10 ms add up to the 5 s of the busy time-out. An error other
            // than busy or locked is thrown at once, as waiting would not cure it.
            if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || tries >= 500) throw StoreError(sqlite3_errmsg(db_));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Runs every statement in the string, which the migration scripts rely on. The message is
    // copied before SQLite's buffer is freed.
    void exec(const char *sql) {
        char *err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errmsg(db_);
            sqlite3_free(err);
            throw StoreError(msg);
        }
    }
    void begin() {
        try {
            // IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the
            // first write, where SQLite can answer busy without waiting if another connection has
            // written since this one's first read.
            exec("BEGIN IMMEDIATE");
        } catch (const StoreError &e) {
            throw StoreError(std::string("SQLite: ") + e.what());
        }
    }
    void commit() {
        try {
            exec("COMMIT");
        } catch (const StoreError &e) {
            throw StoreError(std::string("SQLite: ") + e.what());
        }
    }
    void rollback() {
        // Some errors, such as a full disk, make SQLite roll back by itself, and then there is
        // nothing left to undo. The result is ignored so that the caller's original exception is
        // the one reported.
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    // Falls back to the table when the terminal is not cached, and gives 0 for a terminal without
    // records, so its first record becomes number 1. The cache is not filled here;
    // insert_records() does that after its commit.
    int64_t last_no(uint32_t dev_id) {
        auto it = last_no_.find(dev_id);
        if (it != last_no_.end()) return it->second;
        Statement s(db_, "SELECT COALESCE(MAX(record_no), 0) FROM records WHERE dev_id = ?1");
        s.bind(1, static_cast<int64_t>(dev_id));
        s.step();
        return s.i64(0);
    }

    void migrate() {
        // Read and raised inside one write transaction, so two processes
        // opening a new file at once migrate it one after the other.
        begin();
        try {
            exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
            int v = schema_version();
            // The throw passes through the rollback below, so a database from a newer program is
            // left as it was.
            if (v > kSchemaVersion)
                throw StoreError("the database is at schema version " + std::to_string(v) +
                                 ", newer than this tessel-collect knows (" + std::to_string(kSchemaVersion) + ")");
            // A new file starts at v = 0: script 0 runs and the version row is inserted with 1.
            // Later steps find that row and update it. The temporary string behind c_str() lives
            // until the end of the whole exec() call.
            for (; v < kSchemaVersion; ++v) {
                exec(kMigrations[v]);
                exec(v == 0 ? "INSERT INTO schema_version (version) VALUES (1)"
                            : ("UPDATE schema_version SET version = " + std::to_string(v + 1)).c_str());
            }
            commit();
        } catch (...) {
            rollback();
            throw;
        }
    }

    // Copies the WAL into the database file now and then (passive: never
    // blocks the writer); a checkpoint that cannot open is tried again later.
    void checkpoint_loop() {
        sqlite3 *c = nullptr;
        std::unique_lock<std::mutex> lock(checkpoint_mutex_);
        while (!closing_) {
            // Gives up the mutex while it sleeps, and wakes after half a second or as soon as
            // closing_ is set.
            checkpoint_cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return closing_; });
            if (closing_) break;
            // Released during the copy, so a shutdown can set closing_ without waiting for the
            // checkpoint; only the join waits for it.
            lock.unlock();
            // The connection is opened at the first round and then kept. Without the create flag
            // it cannot make a new, empty file.
            if (!c && sqlite3_open_v2(path_.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
                sqlite3_close(c);
                c = nullptr;
            }
            if (c) sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            // Taken again before the loop condition reads closing_.
            lock.lock();
        }
        sqlite3_close(c);
    }

    std::string path_;
    sqlite3 *db_ = nullptr;
    std::thread checkpointer_;
    std::mutex checkpoint_mutex_;
    std::condition_variable checkpoint_cv_;
    bool closing_ = false;  // guarded by checkpoint_mutex_
    std::unique_ptr<Statement> insert_;
    // Highest record_no stored per terminal, as committed; the other writers
    // of this file (none in one site) would make it stale, so it is only a
    // numbering aid: the unique key, not this, keeps records single.
    std::map<uint32_t, int64_t> last_no_;
};

}  // namespace

std::unique_ptr<Store> open_sqlite(const std::string &path) {
    // SQLite takes an empty name as a private temporary database that vanishes on close, so it is
    // refused here.
    if (path.empty()) throw StoreError("--db sqlite: needs a file path (e.g. sqlite:collect.db)");
    return std::make_unique<SqliteStore>(path);
}

}  // namespace nuv::collect
