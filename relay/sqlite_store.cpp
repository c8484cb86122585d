/*
 * Stores every room's clips in one SQLite table, one row per room and hash. A single mutex
 * serializes each public call on a connection opened without SQLite's own locking. Statement wraps
 * one prepared statement and turns any failure into a StoreError; Statements prepares them all
 * once, after the schema exists, and Using resets each one after use. Every change runs inside
 * transaction(). _totalBytes is read from the table once at opening and adjusted only after a
 * commit, so totalBytes() needs no query.
 */
#include "relay/sqlite_store.h"

#include <fcntl.h>
#include <functional>
#include <sqlite3.h>
#include <unistd.h>

namespace dovrel::relay {

/// A prepared statement, reset after every use.
class SqliteStore::Statement {
public:
    Statement(SqliteStore &owner, const char *sql)
        : _owner(owner) {
        // SQLITE_PREPARE_PERSISTENT hints that the statement lives long, and each one here is
        // reused for the store's lifetime.
        if (sqlite3_prepare_v3(owner._db, sql, -1, SQLITE_PREPARE_PERSISTENT, &_stmt, nullptr) !=
            SQLITE_OK) {
            owner.fail("preparing a statement");
        }
    }
    ~Statement() { sqlite3_finalize(_stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int index, const std::string &text) {
        // With SQLITE_STATIC, SQLite keeps a pointer into `text` rather than a copy. The string
        // must stay alive and unchanged until the statement is reset, which is why the callers
        // here bind within a Using scope that ends before their arguments do.
        check(sqlite3_bind_text(_stmt, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_STATIC));
        return *this;
    }
    Statement &bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(_stmt, index, value));
        return *this;
    }
    /// True while there is a row to read.
    bool step() {
        // Any result other than a row or the end of the statement, such as a busy timeout or a
        // constraint failure, becomes a StoreError. The caller's Using still resets the statement.
        const int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            _owner.fail("running a statement");
        }
        return false;
    }
    void run() {
        while (step()) {
        }
    }
    std::int64_t integer(int column) { return sqlite3_column_int64(_stmt, column); }
    bool isNull(int column) { return sqlite3_column_type(_stmt, column) == SQLITE_NULL; }
    std::string text(int column) {
        // A NULL column yields a null pointer and becomes an empty string. The text is fetched
        // before its size, the order in which SQLite's byte count matches the returned text.
        const auto *data = sqlite3_column_text(_stmt, column);
        const int size = sqlite3_column_bytes(_stmt, column);
        return data ? std::string(reinterpret_cast<const char *>(data),
                                  static_cast<std::size_t>(size))
                    : std::string();
    }
    void reset() {
        // Clearing the bindings drops the pointers SQLITE_STATIC left behind, so no later step can
        // read a string that has since gone.
        sqlite3_reset(_stmt);
        sqlite3_clear_bindings(_stmt);
    }

private:
    SqliteStore &_owner;
    sqlite3_stmt *_stmt = nullptr;

    void check(int rc) {
        if (rc != SQLITE_OK) {
            _owner.fail("binding a value");
        }
    }
};

struct SqliteStore::Statements {
    // Members are prepared in declaration order. Every one refers to the clips table, so the store
    // builds this only after creating the schema.
    Statement begin, commit, rollback, history, last, contains, removeHash, insert, oldest,
        removeId, clipOf, removeUpTo, countRoom, expire, roomBytes, bytesUpTo, bytesBefore;

    explicit Statements(SqliteStore &s)
        : begin(s, "BEGIN IMMEDIATE")
        , commit(s, "COMMIT")
        , rollback(s, "ROLLBACK")
        , history(s, "SELECT hash, ts, body FROM clips WHERE room = ?1 ORDER BY ts, id")
        , last(s, "SELECT MAX(ts) FROM clips WHERE room = ?1")
        , contains(s, "SELECT 1 FROM clips WHERE room = ?1 AND hash = ?2")
        , removeHash(s, "DELETE FROM clips WHERE room = ?1 AND hash = ?2 RETURNING size")
        , insert(s, "INSERT INTO clips (room, hash, ts, size, body) VALUES (?1, ?2, ?3, ?4, ?5)")
        , oldest(s, "SELECT id, size FROM clips WHERE room = ?1 ORDER BY ts, id")
        , removeId(s, "DELETE FROM clips WHERE id = ?1")
        , clipOf(s, "SELECT id, ts, size FROM clips WHERE room = ?1 AND hash = ?2")
        , removeUpTo(s, "DELETE FROM clips WHERE room = ?1 AND ts <= ?2")
        , countRoom(s, "SELECT COUNT(*) FROM clips WHERE room = ?1")
        , expire(s, "DELETE FROM clips WHERE ts < ?1")
        , roomBytes(s, "SELECT COALESCE(SUM(size), 0) FROM clips WHERE room = ?1")
        , bytesUpTo(s, "SELECT COALESCE(SUM(size), 0) FROM clips WHERE room = ?1 AND ts <= ?2")
        , bytesBefore(s, "SELECT COALESCE(SUM(size), 0) FROM clips WHERE ts < ?1") {}
};

namespace {

/// Resets a statement however the block that used it ends.
struct Using {
    explicit Using(auto &statement)
        : reset([&statement] { statement.reset(); }) {}
    ~Using() { reset(); }
    std::function<void()> reset;
};

} // namespace

SqliteStore::SqliteStore(const std::string &path) {
    // Sealed clips and room ids are nobody else's business: create the file owner-only
    // before SQLite opens it with the process umask.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // open's mode takes effect only when it creates the file, so an existing database keeps its
    // permissions. The descriptor is closed at once because SQLite opens the file itself.
    if (fd < 0) {
        throw StoreError("cannot open the database " + path);
    }
    ::close(fd);
    if (sqlite3_open_v2(path.c_str(), &_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open usually still returns a handle that carries the message and must be
        // closed. A null handle means allocation failed.
        const std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        _db = nullptr;
        throw StoreError("cannot open the database " + path + ": " + message);
    }
    try {
        // A locked database is retried for up to 5000 ms before a step fails as busy.
        sqlite3_busy_timeout(_db, 5000);
        exec("PRAGMA journal_mode = WAL");
        // In WAL mode NORMAL keeps every committed transaction across a crash or kill of
        // the relay; only a power loss can take the last ones back.
        exec("PRAGMA synchronous = NORMAL");
        // UNIQUE (room, hash) lets a room hold each hash only once. put deletes the old row before
        // inserting, so a replacement never violates it.
        exec("CREATE TABLE IF NOT EXISTS clips ("
             " id INTEGER PRIMARY KEY,"
             " room TEXT NOT NULL,"
             " hash TEXT NOT NULL,"
             " ts INTEGER NOT NULL,"
             " size INTEGER NOT NULL,"
             " body TEXT NOT NULL,"
             " UNIQUE (room, hash))");
        exec("CREATE INDEX IF NOT EXISTS clips_by_room_ts ON clips (room, ts)");
        exec("CREATE INDEX IF NOT EXISTS clips_by_ts ON clips (ts)");
        _statements = std::make_unique<Statements>(*this);
        // The one full scan: from here on every change keeps the total up to date.
        Statement total(*this, "SELECT COALESCE(SUM(size), 0) FROM clips");
        _totalBytes = total.step() ? static_cast<std::uint64_t>(total.integer(0)) : 0;
    } catch (...) {
        _statements.reset();
        sqlite3_close(_db);
        _db = nullptr;
        throw;
    }
}

SqliteStore::~SqliteStore() {
    // Statements are finalized first, because sqlite3_close refuses to close a connection that
    // still has unfinalized statements.
    _statements.reset();
    sqlite3_close(_db);
}

void SqliteStore::exec(const char *sql) {
    if (sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail("setting up the database");
    }
}

void SqliteStore::fail(const char *what) {
    throw StoreError(std::string("database error while ") + what + ": " + sqlite3_errmsg(_db));
}

template <typename Body>
auto SqliteStore::transaction(Body &&body) {
    auto &s = *_statements;
    {
        // BEGIN IMMEDIATE takes the write lock up front, so a busy database fails here rather than
        // partway through the body. The separate scope resets the statement before the body runs.
        const Using use(s.begin);
        s.begin.run();
    }
    try {
        auto result = body(s);
        // The commit sits inside the try, so a failed commit is rolled back and rethrown just like
        // a failed body.
        const Using use(s.commit);
        s.commit.run();
        return result;
    } catch (...) {
        const Using use(s.rollback);
        try {
            s.rollback.run();
        } catch (const StoreError &) {
            // SQLite may already have rolled back on its own; the first error is the one to report.
        }
        throw;
    }
}

std::vector<StoredClip> SqliteStore::history(const std::string &room) {
    const std::lock_guard lock(_mutex);
    auto &s = _statements->history;
    const Using use(s);
    s.bind(1, room);
    std::vector<StoredClip> clips;
    while (s.step()) {
        // Rows come oldest first; clips with equal ts come in insertion order by id.
        clips.push_back({s.text(0), s.integer(1), std::make_shared<const std::string>(s.text(2))});
    }
    return clips;
}

std::optional<Micros> SqliteStore::lastTimestamp(const std::string &room) {
    const std::lock_guard lock(_mutex);
    auto &s = _statements->last;
    const Using use(s);
    s.bind(1, room);
    // MAX over no rows yields a single NULL row, so an empty room answers nothing rather than 0.
    if (!s.step() || s.isNull(0)) {
        return std::nullopt;
    }
    return s.integer(0);
}

bool SqliteStore::contains(const std::string &room, const std::string &hash) {
    const std::lock_guard lock(_mutex);
    auto &s = _statements->contains;
    const Using use(s);
    s.bind(1, room).bind(2, hash);
    return s.step();
}

std::size_t SqliteStore::put(const std::string &room, const StoredClip &clip,
                             const RoomLimits &limits) {
    const std::lock_guard lock(_mutex);
    std::uint64_t bytesBefore = 0;
    std::uint64_t bytesAfter = 0;
    // Replacing, inserting and trimming share one transaction, so a failure at any step leaves the
    // room unchanged.
    const auto evicted = transaction([&](Statements &s) {
        std::uint64_t replaced = 0; // the size of the clip this one replaces, if any
        {
            const Using use(s.removeHash);
            s.removeHash.bind(1, room).bind(2, clip.hash);
            // RETURNING size yields the replaced clip's bytes; no row means the hash was new.
            while (s.removeHash.step()) {
                replaced += static_cast<std::uint64_t>(s.removeHash.integer(0));
            }
        }
        std::int64_t newId = 0;
        {
            const Using use(s.insert);
            s.insert.bind(1, room)
                .bind(2, clip.hash)
                .bind(3, clip.timestamp)
                .bind(4, static_cast<std::int64_t>(clip.body->size()))
                .bind(5, *clip.body)
                .run();
            // The new row's id lets the trim skip this clip, even when its timestamp is older than
            // clips already stored.
            newId = sqlite3_last_insert_rowid(_db);
        }
        std::vector<std::pair<std::int64_t, std::uint64_t>> rows; // oldest first
        std::uint64_t bytes = 0;
        {
            const Using use(s.oldest);
            s.oldest.bind(1, room);
            while (s.oldest.step()) {
                rows.emplace_back(s.oldest.integer(0),
                                  static_cast<std::uint64_t>(s.oldest.integer(1)));
                bytes += rows.back().second;
            }
        }
        // What the room held before: the rows read just now are all of it, this clip in
        // place of the one it replaced.
        bytesBefore = bytes - clip.body->size() + replaced;
        // Suppose the room holds clips of 10, 20 and 30 bytes and a new 40-byte clip replaces
        // nothing. Then bytes is 100 and bytesBefore is 100 - 40 + 0 = 60.
        std::size_t count = rows.size();
        std::size_t evicted = 0;
        for (const auto &[id, size] : rows) {
            // Trims oldest first until both limits hold, but never below one clip and never the
            // new clip. With maxClips 3 and maxBytes 50, dropping 10 leaves 3 clips and 90 bytes,
            // dropping 20 leaves 70 bytes, and dropping 30 leaves one 40-byte clip.
            if (count <= 1 || (count <= limits.maxClips && bytes <= limits.maxBytes)) {
                break;
            }
            if (id == newId) {
                continue;
            }
            const Using use(s.removeId);
            s.removeId.bind(1, id).run();
            --count;
            bytes -= size;
            ++evicted;
        }
        bytesAfter = bytes;
        return evicted;
    });
    // Counted only once committed: a rolled-back change leaves the total as it was.
    _totalBytes = _totalBytes - bytesBefore + bytesAfter;
    return evicted;
}

DeleteResult SqliteStore::remove(const std::string &room, const std::vector<std::string> &hashes,
                                 Micros before) {
    const std::lock_guard lock(_mutex);
    std::uint64_t freed = 0;
    auto removed = transaction([&](Statements &s) {
        DeleteResult result;
        for (const auto &hash : hashes) {
            std::int64_t id = 0;
            Micros ts = 0;
            std::uint64_t size = 0;
            {
                const Using use(s.clipOf);
                s.clipOf.bind(1, room).bind(2, hash);
                // A hash the room does not hold is skipped without any mark. This includes a hash
                // repeated in `hashes` and already deleted.
                if (!s.clipOf.step()) {
                    continue;
                }
                id = s.clipOf.integer(0);
                ts = s.clipOf.integer(1);
                size = static_cast<std::uint64_t>(s.clipOf.integer(2));
            }
            // A clip stamped after `before` survives and sets keptNewer; one stamped exactly at
            // `before` is removed.
            if (ts > before) {
                result.keptNewer = true;
                continue;
            }
            const Using use(s.removeId);
            s.removeId.bind(1, id).run();
            result.removed.push_back(hash);
            freed += size;
        }
        return result;
    });
    _totalBytes -= freed;
    return removed;
}

ClearResult SqliteStore::clear(const std::string &room, Micros before) {
    const std::lock_guard lock(_mutex);
    std::uint64_t freed = 0;
    const auto result = transaction([&](Statements &s) {
        ClearResult result;
        {
            const Using use(s.bytesUpTo);
            s.bytesUpTo.bind(1, room).bind(2, before);
            // Summed in the same transaction and under the same ts <= before condition as the
            // delete, so freed matches exactly the rows removed.
            freed = s.bytesUpTo.step() ? static_cast<std::uint64_t>(s.bytesUpTo.integer(0)) : 0;
        }
        {
            const Using use(s.removeUpTo);
            s.removeUpTo.bind(1, room).bind(2, before).run();
            // sqlite3_changes counts the rows deleted by the last statement.
            result.removed = static_cast<std::size_t>(sqlite3_changes(_db));
        }
        const Using use(s.countRoom);
        s.countRoom.bind(1, room);
        result.remaining =
            s.countRoom.step() ? static_cast<std::size_t>(s.countRoom.integer(0)) : 0;
        return result;
    });
    _totalBytes -= freed;
    return result;
}

std::size_t SqliteStore::expire(Micros cutoff) {
    const std::lock_guard lock(_mutex);
    std::uint64_t freed = 0;
    const auto removed = transaction([&](Statements &s) {
        {
            const Using use(s.bytesBefore);
            s.bytesBefore.bind(1, cutoff);
            freed = s.bytesBefore.step() ? static_cast<std::uint64_t>(s.bytesBefore.integer(0)) : 0;
        }
        const Using use(s.expire);
        // Unlike clear, this cuts across every room and keeps clips stamped exactly at the cutoff.
        s.expire.bind(1, cutoff).run();
        return static_cast<std::size_t>(sqlite3_changes(_db));
    });
    _totalBytes -= freed;
    return removed;
}

// Expects _mutex to be held already; roomBytes takes the lock and then calls this.
std::uint64_t SqliteStore::roomBytesLocked(const std::string &room) {
    auto &s = _statements->roomBytes;
    const Using use(s);
    s.bind(1, room);
    return s.step() ? static_cast<std::uint64_t>(s.integer(0)) : 0;
}

std::uint64_t SqliteStore::roomBytes(const std::string &room) {
    const std::lock_guard lock(_mutex);
    return roomBytesLocked(room);
}

std::uint64_t SqliteStore::totalBytes() {
    const std::lock_guard lock(_mutex);
    return _totalBytes;
}

} // namespace dovrel::relay
