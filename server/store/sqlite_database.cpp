#include "server/store/sqlite_database.h"

#include <thread>

namespace mivora {
namespace {

// The highest identifier ever granted is kept apart from the rows, so a maker who deletes rows (say, to
// forget old installations) cannot make the server hand one out again. One update per batch keeps it;
// AUTOINCREMENT would do the same but pay a second table update for every row.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS grants ("
    " identifier INTEGER PRIMARY KEY CHECK (identifier BETWEEN 1 AND 4294967295),"
    " granted_at INTEGER NOT NULL,"
    " product INTEGER NOT NULL,"
    " client_version TEXT NOT NULL,"
    " os_code INTEGER NOT NULL,"
    " volume_serial INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS highest_granted ("
    " only_row INTEGER PRIMARY KEY CHECK (only_row = 1),"
    " identifier INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO highest_granted VALUES (1, 0);"
    // The adoption figures: one row per installation heard from, and installations per day and version.
    "CREATE TABLE IF NOT EXISTS installations ("
    " identifier INTEGER PRIMARY KEY CHECK (identifier BETWEEN 1 AND 4294967295),"
    " product INTEGER NOT NULL,"
    " os_code INTEGER NOT NULL,"
    " client_version TEXT NOT NULL,"
    " upgrade_version INTEGER,"
    " first_seen INTEGER NOT NULL,"
    " last_seen INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS installations_last_seen ON installations (last_seen);"
    "CREATE TABLE IF NOT EXISTS adoption_days ("
    " day INTEGER NOT NULL,"
    " product INTEGER NOT NULL,"
    " upgrade_version INTEGER NOT NULL,"
    " installations INTEGER NOT NULL,"
    " PRIMARY KEY (day, product, upgrade_version));"
    // Outcome reports since the figures began: upgrade_version -1 for versions never offered, outcome
    // the code (wire/outcome.h), 255 for one this server did not know.
    "CREATE TABLE IF NOT EXISTS upgrade_outcomes ("
    " product INTEGER NOT NULL,"
    " upgrade_version INTEGER NOT NULL,"
    " outcome INTEGER NOT NULL,"
    " reports INTEGER NOT NULL,"
    " PRIMARY KEY (product, upgrade_version, outcome));"
    // The ramps of the config file's releases: when this server first saw each product's release with a
    // ramp (its steps count from then), and its halt and resume, so that a restart keeps them. A row
    // for another upgrade version than the config's is the previous release's and is started anew.
    "CREATE TABLE IF NOT EXISTS ramp_states ("
    " product INTEGER PRIMARY KEY,"
    " upgrade_version INTEGER NOT NULL,"
    " published_at INTEGER NOT NULL,"
    " halted_step INTEGER,"
    " halt_reason TEXT,"
    " resumed_at INTEGER,"
    " resumed_step INTEGER);"
    // What the guardrail judges: one vote per installation and release (per network for polls without a
    // mark, verified 0 and voter the network), its latest report unless a final one came first. A maker's
    // resume sets the votes so far aside; the primary key leads with the release, so the judge's round
    // reads one range.
    "CREATE TABLE IF NOT EXISTS ramp_votes ("
    " product INTEGER NOT NULL,"
    " upgrade_version INTEGER NOT NULL,"
    " verified INTEGER NOT NULL,"
    " voter INTEGER NOT NULL,"
    " network INTEGER NOT NULL,"
    " outcome INTEGER NOT NULL,"
    " final INTEGER NOT NULL,"
    " set_aside INTEGER NOT NULL DEFAULT 0,"
    " reported_at INTEGER NOT NULL,"
    " PRIMARY KEY (product, upgrade_version, verified, voter)) WITHOUT ROWID";

}  // namespace

std::shared_ptr<SqliteDatabase> SqliteDatabase::Open(const std::string& path, std::string& error) {
    std::shared_ptr<SqliteDatabase> database(new SqliteDatabase());
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    database->m_db.reset(raw);
    if (opened != SQLITE_OK) {
        error = "cannot open database " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
        return nullptr;
    }
    // Exclusive locking before WAL: no shared-memory file, and the write lock taken below is kept until
    // the server exits. synchronous=FULL syncs the log on every commit; that sync is what makes a grant
    // durable before its reply is sent.
    const auto lock = database->Lock();
    if (!database->Execute("PRAGMA locking_mode=EXCLUSIVE", error) ||
        !database->Execute("PRAGMA journal_mode=WAL", error) || !database->Execute("PRAGMA synchronous=FULL", error) ||
        !database->Execute("BEGIN IMMEDIATE", error) || !database->Execute(kSchema, error) ||
        !database->Execute("COMMIT", error)) {
        if (sqlite3_errcode(database->m_db.get()) == SQLITE_BUSY) {
            error = path + " is in use (is another server running on it?): " + error;
        } else {
            error = path + ": " + error;
        }
        return nullptr;
    }
    return database;
}

std::unique_lock<std::mutex> SqliteDatabase::Lock() {
    ++m_grantsWaiting;
    std::unique_lock<std::mutex> lock(m_mutex);
    --m_grantsWaiting;
    return lock;
}

std::unique_lock<std::mutex> SqliteDatabase::LockBehindGrants() {
    // A mutex is no queue: the figures' thread, taking it again right after its last step, would
    // mostly win over a grant batch that has been waiting all along.
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_grantsWaiting.load() > 0) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
    return lock;
}

bool SqliteDatabase::Execute(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = std::string(sql) + ": " + (message ? message : sqlite3_errmsg(m_db.get()));
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool SqliteDatabase::RollBack() {
    std::string ignored;
    Execute("ROLLBACK", ignored);
    return false;
}

bool SqliteDatabase::Prepare(const char* sql, Statement& statement, std::string& error) {
    if (statement) return true;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(m_db.get());
        return false;
    }
    statement.reset(raw);
    return true;
}

bool SqliteDatabase::Query(const char* sql, std::initializer_list<std::int64_t> parameters,
                           const std::function<void(sqlite3_stmt*)>& row, std::string& error) {
    Statement statement;
    if (!Prepare(sql, statement, error)) return false;
    sqlite3_stmt* raw = statement.get();
    int index = 1;
    for (const std::int64_t value : parameters) sqlite3_bind_int64(raw, index++, value);
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(raw)) == SQLITE_ROW) row(raw);
    if (stepped != SQLITE_DONE) {
        error = sqlite3_errmsg(m_db.get());
        return false;
    }
    return true;
}

void SqliteDatabase::Abandon() {
    const auto lock = Lock();
    m_abandoned = true;
    sqlite3_db_config(m_db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

bool SqliteDatabase::Abandoned(std::string& error) const {
    if (m_abandoned) error = "the database was abandoned after a failure";
    return m_abandoned;
}

}  // namespace mivora
