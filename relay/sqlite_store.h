#pragma once

#include "relay/store.h"

#include <mutex>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace dovrel::relay {

/// Keeps the rooms in one SQLite database in write-ahead-log mode. Every change is one
/// committed transaction before the hub acknowledges it, so a crash or kill loses
/// nothing a client was told is stored.
class SqliteStore final : public Store {
public:
    /// Opens or creates the database (the file is created readable by its owner only).
    explicit SqliteStore(const std::string &path);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore &) = delete;
    SqliteStore &operator=(const SqliteStore &) = delete;

    std::vector<StoredClip> history(const std::string &room) override;
    std::optional<Micros> lastTimestamp(const std::string &room) override;
    bool contains(const std::string &room, const std::string &hash) override;
    std::size_t put(const std::string &room, const StoredClip &clip,
                    const RoomLimits &limits) override;
    DeleteResult remove(const std::string &room, const std::vector<std::string> &hashes,
                        Micros before) override;
    ClearResult clear(const std::string &room, Micros before) override;
    std::size_t expire(Micros cutoff) override;
    std::uint64_t roomBytes(const std::string &room) override;
    std::uint64_t totalBytes() override;

private:
    class Statement;
    struct Statements;

    std::mutex _mutex; // one connection, one operation at a time
    sqlite3 *_db = nullptr;
    std::unique_ptr<Statements> _statements;
    std::uint64_t _totalBytes = 0;

    void exec(const char *sql);
    [[nodiscard]] std::uint64_t roomBytesLocked(const std::string &room);
    [[noreturn]] void fail(const char *what);
    template <typename Body>
    auto transaction(Body &&body);
};

} // namespace dovrel::relay
