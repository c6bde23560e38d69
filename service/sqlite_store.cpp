/**********************************************************************************************
*   sqlite_store: the embedded store. One connection guarded by a mutex (the service's request
*   threads take turns; SQLite serialises writers anyway), write-ahead logging with full
*   synchronous commits, so an answered post survives the process being killed right after.
*   The schema carries its version in user_version and is migrated forward at open.
**********************************************************************************************/
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store.h"
#include "text.h"

namespace {

// The number migrate() writes to user_version once every step has run; each SCHEMA_n below has a
// matching `version < n` line in migrate(), so a new step needs both a string and a line there
// before this is raised.
constexpr int SCHEMA_VERSION = 7;

// The starting tables, run only on a file whose user_version is still 0. A brand-new file runs
// this and then every later step in order.
const char *const SCHEMA_1 = R"sql(
CREATE TABLE accounts (
    id INTEGER PRIMARY KEY,
    platform TEXT NOT NULL,
    chatter TEXT NOT NULL,
    name TEXT NOT NULL,
    blocked INTEGER NOT NULL DEFAULT 0,
    UNIQUE (platform, chatter)
);
CREATE TABLE logins (
    login_hash TEXT PRIMARY KEY,
    account INTEGER NOT NULL REFERENCES accounts(id)
);
CREATE TABLE sessions (
    token_hash TEXT PRIMARY KEY,
    login_hash TEXT NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE TABLE messages (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    platform TEXT NOT NULL,
    chatter TEXT NOT NULL,
    text TEXT NOT NULL,
    account INTEGER REFERENCES accounts(id),
    at INTEGER NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX messages_by_account ON messages (account, seq);
CREATE TABLE names (
    platform TEXT NOT NULL,
    chatter TEXT NOT NULL,
    name TEXT NOT NULL,
    PRIMARY KEY (platform, chatter)
);
CREATE TABLE live (name TEXT PRIMARY KEY);
)sql";

// Browser sign-ins tie a token hash straight to an account, with no login hash between them as the
// sessions table has.
const char *const SCHEMA_2 = R"sql(
CREATE TABLE browser_sessions (
    token_hash TEXT PRIMARY KEY,
    account INTEGER NOT NULL REFERENCES accounts(id),
    expires_at INTEGER NOT NULL
);
)sql";

// The post rule moves into the database (instances sharing it agree), and bridged lines carry
// their chat's own id so that no line is stored twice.
const char *const SCHEMA_3 = R"sql(
ALTER TABLE accounts ADD COLUMN last_post INTEGER NOT NULL DEFAULT 0;
UPDATE accounts SET last_post = COALESCE((SELECT MAX(at) FROM messages WHERE account = accounts.id), 0);
ALTER TABLE messages ADD COLUMN source TEXT;
CREATE UNIQUE INDEX messages_by_source ON messages (source);
)sql";

// Who asked for each login, and when it was tied, so that its account's owner can tell it apart.
const char *const SCHEMA_4 = R"sql(
ALTER TABLE sessions ADD COLUMN asked_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN asked_from TEXT NOT NULL DEFAULT '';
ALTER TABLE logins ADD COLUMN tied_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE logins ADD COLUMN asked_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE logins ADD COLUMN asked_from TEXT NOT NULL DEFAULT '';
CREATE INDEX logins_by_account ON logins (account);
)sql";

// Moderation beyond accounts: guests by the look of their name, and addresses.
const char *const SCHEMA_5 = R"sql(
CREATE TABLE blocked_names (skeleton TEXT PRIMARY KEY);
CREATE TABLE blocked_addresses (address TEXT PRIMARY KEY);
)sql";

// Every login check clears out expired sessions: without these it reads them all to find none.
const char *const SCHEMA_6 = R"sql(
CREATE INDEX sessions_by_expiry ON sessions (expires_at);
CREATE INDEX browser_sessions_by_expiry ON browser_sessions (expires_at);
)sql";

// A prepared statement with bound parameters, finalised on every path.
// The file's contents on the disk, not only in the page cache: a backup is for a bad day.
bool durable(const std::string &path) {
    // Opened read-only because fsync needs only a descriptor, not write access. A failed open
    // leaves errno set for the caller's strerror().
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The descriptor is closed whether or not the sync worked; only the sync's result is returned.
    bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// Moderation from the browser: operators, guests' addresses (to block them from a line), and
// the log of every step.
const char *const SCHEMA_7 = R"sql(
CREATE TABLE operators (account INTEGER PRIMARY KEY REFERENCES accounts(id));
ALTER TABLE messages ADD COLUMN from_key TEXT NOT NULL DEFAULT '';
CREATE TABLE moderation_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at INTEGER NOT NULL,
    done_by TEXT NOT NULL,
    action TEXT NOT NULL,
    target TEXT NOT NULL,
    undone INTEGER NOT NULL DEFAULT 0
);
)sql";

// Each Statement prepares its SQL on construction and finalises it in the destructor. Because it
// is scoped, a return or throw mid-query still releases the statement and its read lock.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql) : db(db) {
        // A prepare failure throws, so a Statement that exists always holds a prepared statement.
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
            throw StoreError(std::string("database: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(statement); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int i, const std::string &text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so binding a temporary string is fine. The
        // length is passed, so embedded NULs are kept.
        sqlite3_bind_text(statement, i, text.data(), (int)text.size(), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &bind(int i, int64_t value) {
        sqlite3_bind_int64(statement, i, value);
        return *this;
    }
    // True while there is a row to read.
    bool step() {
        int r = sqlite3_step(statement);
        if (r == SQLITE_ROW) return true;
        if (r == SQLITE_DONE) return false;
        // Any result other than a row or done (busy after the timeout, constraint, I/O) becomes a
        // StoreError carrying SQLite's message.
        throw StoreError(std::string("database: ") + sqlite3_errmsg(db));
    }
    std::string text(int column) {
        const unsigned char *t = sqlite3_column_text(statement, column);
        // The text pointer is fetched before the byte count, the order SQLite asks for. A NULL
        // column comes back as an empty string; null() tells the two apart.
        return t ? std::string((const char *)t, (size_t)sqlite3_column_bytes(statement, column)) : std::string();
    }
    int64_t integer(int column) { return sqlite3_column_int64(statement, column); }
    bool null(int column) { return sqlite3_column_type(statement, column) == SQLITE_NULL; }
    // Ready to run again (its read lock let go).
    void reset() { sqlite3_reset(statement); }

private:
    sqlite3 *db;
    sqlite3_stmt *statement = nullptr;
};

class SqliteStore : public Store {
public:
    explicit SqliteStore(const std::string &path) {
        // FULLMUTEX makes the handle serialise its own calls as well as being guarded by this
        // class's mutex.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            // sqlite3_open_v2 can hand back a handle even on failure; its message is read before
            // the handle is closed, and with no handle at all there was no memory to make one.
            std::string why = db ? sqlite3_errmsg(db) : "out of memory";
            sqlite3_close(db);
            throw StoreError("cannot open the database " + path + ": " + why);
        }
        // 5000 ms: a locked file is retried for up to five seconds before a statement fails as
        // busy.
        sqlite3_busy_timeout(db, 5000);  // other processes (the operator's subcommands) share the file
        // Order matters: WAL and FULL sync are set before migrate() writes anything. If any step
        // throws, the handle is closed here because the destructor never runs for a half-built
        // object.
        try {
            journalAhead();
            exec("PRAGMA synchronous=FULL");
            exec("PRAGMA foreign_keys=ON");
            migrate();
        } catch (...) {
            sqlite3_close(db);
            throw;
        }
    }
    ~SqliteStore() override {
        // The cached statement is finalised first: sqlite3_close refuses to close a connection
        // that still has unfinalised statements.
        dataVersion.reset();
        sqlite3_close(db);
    }

    std::optional<Account> accountForLogin(const std::string &loginHash) override {
        std::lock_guard<std::mutex> lock(mutex);
        Statement s(db, "SELECT a.id, a.platform, a.chatter, a.name, a.blocked FROM logins l "
                        "JOIN accounts a ON a.id = l.account WHERE l.login_hash = ?");
        s.bind(1, loginHash);
        if (!s.step()) return std::nullopt;
        return readAccount(s);
    }

    // The upsert, the login tie and the remembered name commit together or not at all. A login
    // hash already tied to another account is moved to this one.
    Account tieLogin(const PendingLogin &login, const std::string &platform, const std::string &chatter,
                     const std::string &name, int64_t at) override {
        std::lock_guard<std::mutex> lock(mutex);
        Transaction t(*this);
        Statement upsert(db, "INSERT INTO accounts (platform, chatter, name) VALUES (?, ?, ?) "
                             "ON CONFLICT (platform, chatter) DO UPDATE SET name = excluded.name");
        upsert.bind(1, platform).bind(2, chatter).bind(3, name).step();
        // The row is read back by its natural key rather than by the insert's row id, which the
        // update path of an upsert leaves unchanged.
        Statement find(db, "SELECT id, platform, chatter, name, blocked FROM accounts WHERE platform = ? AND chatter = ?");
        find.bind(1, platform).bind(2, chatter);
        if (!find.step()) throw StoreError("database: the account just written is gone");
        Account a = readAccount(find);
        Statement tie(db, "INSERT INTO logins (login_hash, account, tied_at, asked_at, asked_from) VALUES (?, ?, ?, ?, ?) "
                          "ON CONFLICT (login_hash) DO UPDATE SET account = excluded.account, tied_at = excluded.tied_at, "
                          "asked_at = excluded.asked_at, asked_from = excluded.asked_from");
        tie.bind(1, login.loginHash).bind(2, a.id).bind(3, at).bind(4, login.asked.at).bind(5, login.asked.from).step();
        // The Locked variant because this thread already holds the mutex; std::mutex is not
        // recursive, so calling rememberName() here would deadlock.
        rememberNameLocked(platform, chatter, name);
        t.commit();
        return a;
    }

    std::vector<TiedLogin> loginsOf(int64_t account) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The first 16 hex characters of the hash serve as the reference shown to the owner and
        // accepted back by untieLogin(). Newest ties come first, with the hash breaking ties so
        // the order is stable.
        Statement s(db, "SELECT substr(login_hash, 1, 16), tied_at, asked_at, asked_from FROM logins "
                        "WHERE account = ? ORDER BY tied_at DESC, login_hash");
        s.bind(1, account);
        std::vector<TiedLogin> out;
        while (s.step()) out.push_back({s.text(0), s.integer(1), {s.integer(2), s.text(3)}});
        return out;
    }

    bool untieLogin(int64_t account, const std::string &ref) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Scoped to the account, so a reference can only untie that account's own logins. If two
        // of its hashes shared the 16-character prefix, both would go.
        Statement s(db, "DELETE FROM logins WHERE account = ? AND substr(login_hash, 1, 16) = ?");
        s.bind(1, account).bind(2, ref).step();
        return sqlite3_changes(db) > 0;
    }

    void addSession(const std::string &tokenHash, const std::string &loginHash, int64_t expiresAt,
                    const LoginRequest &asked) override {
        std::lock_guard<std::mutex> lock(mutex);
        Transaction t(*this);
        // Expired sessions and sign-ins are of no use to anyone: anonymous checks leave no more
        // rows than the limits let through in a session's ten minutes.
        Statement expired(db, "DELETE FROM sessions WHERE expires_at < ?");
        // The request's own time serves as "now" for pruning both tables. The expiry indexes from
        // step 6 keep these deletes from scanning every row.
        expired.bind(1, asked.at).step();
        Statement signIns(db, "DELETE FROM browser_sessions WHERE expires_at < ?");
        signIns.bind(1, asked.at).step();
        Statement s(db, "INSERT INTO sessions (token_hash, login_hash, expires_at, asked_at, asked_from) VALUES (?, ?, ?, ?, ?)");
        s.bind(1, tokenHash).bind(2, loginHash).bind(3, expiresAt).bind(4, asked.at).bind(5, asked.from).step();
        t.commit();
    }

    std::optional<LoginRequest> peekSession(const std::string &tokenHash, int64_t now) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Only reads: the session stays usable for takeSession(). Expiry is inclusive, so a
        // session whose expires_at equals now still matches.
        Statement s(db, "SELECT asked_at, asked_from FROM sessions WHERE token_hash = ? AND expires_at >= ?");
        s.bind(1, tokenHash).bind(2, now);
        if (!s.step()) return std::nullopt;
        return LoginRequest{s.integer(0), s.text(1)};
    }

    // One-use: the row is deleted whether or not it has expired, so an expired token is also gone
    // after one try. With no row, the early return rolls back a transaction that wrote nothing.
    std::optional<PendingLogin> takeSession(const std::string &tokenHash, int64_t now) override {
        std::lock_guard<std::mutex> lock(mutex);
        Transaction t(*this);
        Statement s(db, "SELECT login_hash, expires_at, asked_at, asked_from FROM sessions WHERE token_hash = ?");
        s.bind(1, tokenHash);
        if (!s.step()) return std::nullopt;
        PendingLogin login{s.text(0), {s.integer(2), s.text(3)}};
        int64_t expires = s.integer(1);
        Statement used(db, "DELETE FROM sessions WHERE token_hash = ?");
        used.bind(1, tokenHash).step();
        t.commit();
        // Checked after the commit so that the expired row's deletion sticks; here a session is
        // still good when expires_at equals now.
        if (expires < now) return std::nullopt;
        return login;
    }

    void addBrowserSession(const std::string &tokenHash, int64_t account, int64_t expiresAt) override {
        std::lock_guard<std::mutex> lock(mutex);
        Statement s(db, "INSERT INTO browser_sessions (token_hash, account, expires_at) VALUES (?, ?, ?)");
        s.bind(1, tokenHash).bind(2, account).bind(3, expiresAt).step();
    }

    std::optional<Account> browserAccount(const std::string &tokenHash, int64_t now) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The account comes back with its blocked flag, which this query does not check.
        Statement s(db, "SELECT a.id, a.platform, a.chatter, a.name, a.blocked FROM browser_sessions b "
                        "JOIN accounts a ON a.id = b.account WHERE b.token_hash = ? AND b.expires_at >= ?");
        s.bind(1, tokenHash).bind(2, now);
        if (!s.step()) return std::nullopt;
        return readAccount(s);
    }

    std::string addMessage(const ChatMessage &m, std::optional<int64_t> account, int64_t at,
                           const std::string &fromKey = "") override {
        std::lock_guard<std::mutex> lock(mutex);
        Statement s(db, "INSERT INTO messages (platform, chatter, text, account, at, from_key) VALUES (?, ?, ?, ?, ?, ?)");
        s.bind(1, m.platform).bind(2, m.chatter).bind(3, m.text);
        // Left unbound, parameter 4 stays NULL, so a line with no account is stored with a NULL
        // account.
        if (account) s.bind(4, *account);
        s.bind(5, at).bind(6, fromKey).step();
        // Message ids are "m" followed by the row's seq; messageSequence() turns them back into
        // numbers.
        return "m" + std::to_string(sqlite3_last_insert_rowid(db));
    }

    // INT64_MAX as the bound lets every stored seq qualify, so this returns the newest `count`
    // shown lines.
    std::vector<ChatMessage> newestMessages(int count) override { return messagesUpTo(INT64_MAX, count); }

    std::vector<ChatMessage> messagesBefore(const std::string &id, int count) override {
        std::optional<int64_t> seq = messageSequence(id);
        // An id that does not parse gives an empty page rather than an error.
        return seq ? messagesUpTo(*seq, count) : std::vector<ChatMessage>();
    }

    // data_version moves on another connection's commit, the change count on this one's: any
    // write counts, which costs a rebuilt reply now and then and can never miss a change.
    uint64_t chatVersion() override {
        std::lock_guard<std::mutex> lock(mutex);
        // Prepared on first use and kept until the destructor.
        if (!dataVersion) dataVersion = std::make_unique<Statement>(db, "PRAGMA data_version");
        int64_t theirs = dataVersion->step() ? dataVersion->integer(0) : 0;
        dataVersion->reset();
        int64_t ours = sqlite3_total_changes64(db);
        // seenTheirs and seenOurs start at -1, so the first call always counts as a change and
        // returns 1. After that the counter moves only when either number differs from the last
        // one seen.
        if (theirs != seenTheirs || ours != seenOurs) seenTheirs = theirs, seenOurs = ours, version++;
        return version;
    }

    std::optional<std::string> postAs(const Account &account, const std::string &text, int64_t at) override {
        std::lock_guard<std::mutex> lock(mutex);
        Transaction t(*this);
        // The rate rule: the update happens only when `at` is strictly later than last_post. With
        // last_post 100, a post at 100 changes nothing and is refused; one at 101 sets 100 to 101
        // and goes through.
        Statement mark(db, "UPDATE accounts SET last_post = ? WHERE id = ? AND last_post < ?");
        mark.bind(1, at).bind(2, account.id).bind(3, at).step();
        // The refusal returns before any insert; the transaction's destructor rolls back.
        if (sqlite3_changes(db) == 0) return std::nullopt;
        Statement s(db, "INSERT INTO messages (platform, chatter, text, account, at) VALUES (?, ?, ?, ?, ?)");
        s.bind(1, account.platform).bind(2, account.chatter).bind(3, text).bind(4, account.id).bind(5, at).step();
        std::string id = "m" + std::to_string(sqlite3_last_insert_rowid(db));
        t.commit();
        return id;
    }

    std::optional<std::string> addBridged(const ChatMessage &m, const std::string &source, int64_t at) override {
        std::lock_guard<std::mutex> lock(mutex);
        Statement s(db, "INSERT INTO messages (platform, chatter, text, at, source) VALUES (?, ?, ?, ?, ?) "
                        "ON CONFLICT (source) DO NOTHING");
        s.bind(1, m.platform).bind(2, m.chatter).bind(3, m.text).bind(4, at).bind(5, source).step();
        // No row changed means a line with this source is already stored, so the duplicate yields
        // no id.
        if (sqlite3_changes(db) == 0) return std::nullopt;
        return "m" + std::to_string(sqlite3_last_insert_rowid(db));
    }

    std::optional<std::string> nameOf(const std::string &platform, const std::string &chatter) override {
        std::lock_guard<std::mutex> lock(mutex);
        Statement s(db, "SELECT name FROM names WHERE platform = ? AND chatter = ?");
        s.bind(1, platform).bind(2, chatter);
        if (!s.step()) return std::nullopt;
        return s.text(0);
    }

    void rememberName(const std::string &platform, const std::string &chatter, const std::string &name) override {
        std::lock_guard<std::mutex> lock(mutex);
        rememberNameLocked(platform, chatter, name);
    }

    void setLive(const std::string &channel, bool live) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The insert ignores a channel that is already present, so repeated live reports are
        // harmless; going offline deletes it.
        Statement s(db, live ? "INSERT OR IGNORE INTO live (name) VALUES (?)" : "DELETE FROM live WHERE name = ?");
        s.bind(1, channel).step();
    }

    std::vector<std::string> liveChannels() override {
        std::lock_guard<std::mutex> lock(mutex);
        Statement s(db, "SELECT name FROM live ORDER BY name");
        std::vector<std::string> out;
        while (s.step()) out.push_back(s.text(0));
        return out;
    }

    bool deleteMessage(const std::string &id) override {
        // Parsed before locking, since parsing touches no shared state.
        std::optional<int64_t> seq = messageSequence(id);
        if (!seq) return false;
        std::lock_guard<std::mutex> lock(mutex);
        // The text is blanked as well as flagged. hideGuestLinesLocked() relies on this to tell a
        // line deleted on its own from one hidden by a name block. A second delete changes nothing
        // and returns false.
        Statement s(db, "UPDATE messages SET deleted = 1, text = '' WHERE seq = ? AND deleted = 0");
        s.bind(1, *seq).step();
        return sqlite3_changes(db) > 0;
    }

    std::vector<Account> accountsLike(const std::string &name) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Names are compared by skeleton in C++, so every account is read and tested. The results
        // keep account id order.
        std::string wanted = nameSkeleton(name);
        Statement s(db, "SELECT id, platform, chatter, name, blocked FROM accounts ORDER BY id");
        std::vector<Account> out;
        while (s.step())
            if (nameSkeleton(s.text(3)) == wanted) out.push_back(readAccount(s));
        return out;
    }

    bool blockAccount(int64_t id) override {
        std::lock_guard<std::mutex> lock(mutex);
        Statement s(db, "UPDATE accounts SET blocked = 1 WHERE id = ? AND blocked = 0");
        s.bind(1, id).step();
        return sqlite3_changes(db) > 0;
    }

    bool blockGuestName(const std::string &name) override { return guestNameBlock(name, true); }

    bool guestNameBlocked(const std::string &name) override {
        std::lock_guard<std::mutex> lock(mutex);
        Statement s(db, "SELECT 1 FROM blocked_names WHERE skeleton = ?");
        s.bind(1, nameSkeleton(name));
        return s.step();
    }

    bool blockAddress(const std::string &key) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Adding an address that is already blocked changes no row and returns false.
        Statement s(db, "INSERT OR IGNORE INTO blocked_addresses (address) VALUES (?)");
        s.bind(1, key).step();
        return sqlite3_changes(db) > 0;
    }

    bool addressBlocked(const std::string &key) override {
        std::lock_guard<std::mutex> lock(mutex);
        Statement s(db, "SELECT 1 FROM blocked_addresses WHERE address = ?");
        s.bind(1, key);
        return s.step();
    }

    bool unblockAccount(int64_t id) override {
        // The `blocked = 1` condition makes undoing an unblocked account report false.
        return changes("UPDATE accounts SET blocked = 0 WHERE id = ? AND blocked = 1", id);
    }

    bool unblockGuestName(const std::string &name) override { return guestNameBlock(name, false); }

    bool unblockAddress(const std::string &key) override {
        return changes("DELETE FROM blocked_addresses WHERE address = ?", key);
    }

    std::optional<MessageAuthor> authorOf(const std::string &messageId) override {
        std::optional<int64_t> seq = messageSequence(messageId);
        if (!seq) return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex);
        Statement s(db, "SELECT account, platform, chatter, from_key FROM messages WHERE seq = ? AND deleted = 0");
        s.bind(1, *seq);
        if (!s.step()) return std::nullopt;
        // The account starts empty and is filled only when the column is not NULL, as with guest
        // and bridged lines. Deleted lines give no author.
        MessageAuthor a{std::nullopt, s.text(1), s.text(2), s.text(3)};
        if (!s.null(0)) a.account = s.integer(0);
        return a;
    }

    bool makeOperator(int64_t account) override {
        // The SELECT yields no row for an unknown account id, so nothing is inserted and this
        // returns false; a second call is ignored and also returns false.
        return changes("INSERT OR IGNORE INTO operators (account) SELECT id FROM accounts WHERE id = ?", account);
    }

    bool isOperator(int64_t account) override {
        std::lock_guard<std::mutex> lock(mutex);
        Statement s(db, "SELECT 1 FROM operators WHERE account = ?");
        s.bind(1, account);
        return s.step();
    }

    int64_t logModeration(const ModerationStep &step) override {
        std::lock_guard<std::mutex> lock(mutex);
        Statement s(db, "INSERT INTO moderation_log (at, done_by, action, target) VALUES (?, ?, ?, ?)");
        s.bind(1, step.at).bind(2, step.doneBy).bind(3, step.action).bind(4, step.target).step();
        // The new step's id, which moderationStep() and markUndone() take.
        return sqlite3_last_insert_rowid(db);
    }

    std::vector<ModerationStep> moderationLog(int count) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Newest first, at most `count` steps.
        Statement s(db, "SELECT id, at, done_by, action, target, undone FROM moderation_log ORDER BY id DESC LIMIT ?");
        s.bind(1, (int64_t)count);
        std::vector<ModerationStep> out;
        while (s.step()) out.push_back({s.integer(0), s.integer(1), s.text(2), s.text(3), s.text(4), s.integer(5) != 0});
        return out;
    }

    std::optional<ModerationStep> moderationStep(int64_t id) override {
        std::lock_guard<std::mutex> lock(mutex);
        Statement s(db, "SELECT id, at, done_by, action, target, undone FROM moderation_log WHERE id = ?");
        s.bind(1, id);
        if (!s.step()) return std::nullopt;
        return ModerationStep{s.integer(0), s.integer(1), s.text(2), s.text(3), s.text(4), s.integer(5) != 0};
    }

    bool markUndone(int64_t id) override {
        // Only the first undo of a step returns true.
        return changes("UPDATE moderation_log SET undone = 1 WHERE id = ? AND undone = 0", id);
    }

    bool reachable() override {
        std::lock_guard<std::mutex> lock(mutex);
        // count(*) always produces one row, so this returns true whenever the query runs; a
        // failing database shows up as a StoreError thrown by prepare or step.
        Statement s(db, "SELECT count(*) FROM sqlite_master");
        return s.step();
    }

    // SQLite's online backup: a consistent copy while the service goes on writing. It goes to a
    // file beside the target first and takes the target's name only once complete, so a failed
    // or interrupted backup never leaves a half database where the last good one was.
    void backUpTo(const std::string &file) override {
        std::string partial = file + ".partial";
        // A leftover partial from an earlier failed run is removed so the copy starts from an
        // empty file.
        unlink(partial.c_str());
        sqlite3 *out = nullptr;
        int r = sqlite3_open_v2(partial.c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        std::string why;
        if (r == SQLITE_OK) {
            // Done before any data is copied in, so the copy is never readable by others while it
            // fills.
            chmod(partial.c_str(), 0600);  // it holds what the database holds
            std::lock_guard<std::mutex> lock(mutex);
            // Held under the mutex so no statement on this connection runs while the copy reads
            // it.
            sqlite3_backup *copy = sqlite3_backup_init(out, "main", db, "main");
            if (copy) {
                // -1 copies every page in one step; a complete copy returns SQLITE_DONE.
                r = sqlite3_backup_step(copy, -1);
                sqlite3_backup_finish(copy);
            }
            if (!copy || r != SQLITE_DONE) why = sqlite3_errmsg(out);
        } else {
            why = out ? sqlite3_errmsg(out) : "out of memory";
        }
        // Each check runs only while `why` is empty, so the first failure is the one reported. The
        // copy is closed and synced to disk before the rename, so the target name only ever points
        // at a complete copy.
        if (sqlite3_close(out) != SQLITE_OK && why.empty()) why = "cannot close the copy";
        if (why.empty() && !durable(partial)) why = strerror(errno);
        if (why.empty() && rename(partial.c_str(), file.c_str()) != 0) why = strerror(errno);
        if (!why.empty()) {
            // On any failure the partial file is removed and the previous backup at `file` is left
            // untouched.
            unlink(partial.c_str());
            throw StoreError("cannot back up to " + file + ": " + why);
        }
    }

private:
    sqlite3 *db = nullptr;
    std::mutex mutex;
    std::unique_ptr<Statement> dataVersion;  // prepared once: it runs on every poll
    // -1 is a value neither counter takes, which forces the first chatVersion() call to count as a
    // change.
    int64_t seenTheirs = -1, seenOurs = -1;
    uint64_t version = 0;

    // Rolls back unless committed.
    class Transaction {
    public:
        // IMMEDIATE takes the write lock at the start, so reads inside the transaction cannot be
        // overtaken by another writer before its own writes. Waiting for the lock uses the busy
        // timeout.
        explicit Transaction(SqliteStore &store) : store(store) { store.exec("BEGIN IMMEDIATE"); }
        ~Transaction() {
            // A destructor must not throw, so the rollback's result is ignored. It runs on early
            // returns and on exceptions alike.
            if (!done) sqlite3_exec(store.db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        void commit() {
            store.exec("COMMIT");
            // Set only after COMMIT succeeds; if COMMIT throws, the destructor still rolls back.
            done = true;
        }

    private:
        SqliteStore &store;
        bool done = false;
    };

    void exec(const char *sql) {
        char *error = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            // The message sqlite3_exec wrote is preferred; without one, the connection's last
            // error stands in.
            std::string why = error ? error : sqlite3_errmsg(db);
            sqlite3_free(error);
            throw StoreError("database: " + why);
        }
    }

    // Turning a new file to write-ahead logging needs it alone, and SQLite refuses at once
    // (no busy wait) when another instance opening it at the same moment holds it too.
    void journalAhead() {
        for (int attempt = 0;; attempt++) {
            char *error = nullptr;
            int r = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &error);
            sqlite3_free(error);
            if (r == SQLITE_OK) return;
            // Extended result codes are masked to their primary code, so every busy or locked
            // variant is retried; any other error stops retrying at once.
            if ((r & 0xff) != SQLITE_BUSY && (r & 0xff) != SQLITE_LOCKED) break;
            // 500 waits of 10 ms: about five seconds, like the busy timeout.
            if (attempt == 500) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        exec("PRAGMA journal_mode=WAL");  // once more, for its error
    }

    // Its statement is finalised on return: a read left open keeps a shared lock, and two
    // instances each holding one while waiting to write would deadlock ("database is locked").
    int schemaVersion() {
        // SQLite reports 0 for a file that has never had a version set, new files included.
        Statement v(db, "PRAGMA user_version");
        int version = v.step() ? (int)v.integer(0) : 0;
        if (version > SCHEMA_VERSION)
            throw StoreError("the database was written by a newer mibo-service (schema " + std::to_string(version) + ")");
        return version;
    }

    void migrate() {
        // The common case takes no write lock, so an up-to-date database opens without waiting on
        // other writers.
        if (schemaVersion() == SCHEMA_VERSION) return;
        Transaction t(*this);
        // Read again under the write lock: another instance may have migrated meanwhile.
        int version = schemaVersion();
        if (version == SCHEMA_VERSION) return;
        // The steps add up: a version 4 file runs steps 5, 6 and 7, and a new file runs all seven.
        // They share one transaction, so a failure leaves the file at its old version.
        if (version < 1) exec(SCHEMA_1);
        if (version < 2) exec(SCHEMA_2);
        if (version < 3) exec(SCHEMA_3);
        if (version < 4) exec(SCHEMA_4);
        if (version < 5) exec(SCHEMA_5);
        if (version < 6) exec(SCHEMA_6);
        if (version < 7) exec(SCHEMA_7);
        exec(("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
        t.commit();
    }

    // The `count` shown lines before the sequence number `below`, oldest first.
    std::vector<ChatMessage> messagesUpTo(int64_t below, int count) {
        std::lock_guard<std::mutex> lock(mutex);
        Statement s(db, "SELECT seq, platform, chatter, text, at FROM messages m WHERE seq < ? AND deleted = 0 "
                        "AND NOT EXISTS (SELECT 1 FROM accounts a WHERE a.id = m.account AND a.blocked) "
                        "ORDER BY seq DESC LIMIT ?");
        s.bind(1, below).bind(2, (int64_t)count);
        std::vector<ChatMessage> out;
        while (s.step()) out.push_back({"m" + std::to_string(s.integer(0)), s.text(1), s.text(2), s.text(3), s.integer(4)});
        // The query takes the newest `count` lines below the bound, newest first; reversing gives
        // the oldest-first order callers get. A line with a NULL account never matches the NOT
        // EXISTS, so it is shown.
        return {out.rbegin(), out.rend()};
    }

    // Blocks a guest name (and what looks like it) and hides its lines, or undoes that; whether
    // the block list changed.
    bool guestNameBlock(const std::string &name, bool blocked) {
        std::lock_guard<std::mutex> lock(mutex);
        Transaction t(*this);
        // Blocking and unblocking both work on the skeleton, so every name that looks alike is
        // covered by one row.
        std::string skeleton = nameSkeleton(name);
        Statement change(db, blocked ? "INSERT OR IGNORE INTO blocked_names (skeleton) VALUES (?)"
                                     : "DELETE FROM blocked_names WHERE skeleton = ?");
        change.bind(1, skeleton).step();
        bool changed = sqlite3_changes(db) > 0;
        // Lines are hidden or shown even when the block list did not change; the result reports
        // only the list.
        hideGuestLinesLocked(skeleton, blocked);
        t.commit();
        return changed;
    }

    // Hides the lines of every guest whose name looks like the skeleton, or shows them again: a
    // line deleted on its own has no text left and stays deleted.
    void hideGuestLinesLocked(const std::string &skeleton, bool hidden) {
        // Chatters are collected first and the reading statement is finalised at the brace, before
        // any update runs on the same table.
        std::vector<std::string> alike;
        {
            Statement guests(db, hidden ? "SELECT DISTINCT chatter FROM messages WHERE platform = 'dunmere' AND deleted = 0"
                                        : "SELECT DISTINCT chatter FROM messages WHERE platform = 'dunmere' AND deleted = 1 "
                                          "AND text <> ''");
            while (guests.step())
                if (nameSkeleton(guests.text(0)) == skeleton) alike.push_back(guests.text(0));
        }
        for (const std::string &chatter : alike) {
            // Covers every line of the chatter whose text is not empty. On unblocking, a line
            // blanked by deleteMessage() keeps deleted = 1.
            Statement set(db, "UPDATE messages SET deleted = ? WHERE platform = 'dunmere' AND chatter = ? AND text <> ''");
            set.bind(1, (int64_t)hidden).bind(2, chatter).step();
        }
    }

    // One statement with one value; whether it changed anything.
    template <class T> bool changes(const char *sql, const T &value) {
        std::lock_guard<std::mutex> lock(mutex);
        Statement s(db, sql);
        s.bind(1, value).step();
        return sqlite3_changes(db) > 0;
    }

    void rememberNameLocked(const std::string &platform, const std::string &chatter, const std::string &name) {
        // Later names overwrite earlier ones for the same chatter.
        Statement s(db, "INSERT INTO names (platform, chatter, name) VALUES (?, ?, ?) "
                        "ON CONFLICT (platform, chatter) DO UPDATE SET name = excluded.name");
        s.bind(1, platform).bind(2, chatter).bind(3, name).step();
    }

    static Account readAccount(Statement &s) {
        // Every query passed here selects id, platform, chatter, name, blocked in that order.
        return {s.integer(0), s.text(1), s.text(2), s.text(3), s.integer(4) != 0};
    }
};

}  // namespace

std::unique_ptr<Store> openPostgresStore(const std::string &url);

std::optional<int64_t> messageSequence(const std::string &id) {
    // Accepts "m" and 1 to 18 digits. 18 nines is below INT64_MAX, so stoll cannot overflow: "m42"
    // gives 42, while "m", "x42" and "m4a" give nothing.
    if (id.size() < 2 || id.size() > 19 || id[0] != 'm' || id.find_first_not_of("0123456789", 1) != std::string::npos)
        return std::nullopt;
    return std::stoll(id.substr(1));
}

std::unique_ptr<Store> openStore(const std::string &where) {
    // Checks for a prefix without copying: rfind starting at position 0 matches only at the start.
    if (where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0) return openPostgresStore(where);
    // "sqlite:" is seven characters: "sqlite:/srv/chat.db" opens /srv/chat.db, while a plain path
    // is used as it stands.
    std::string path = where.rfind("sqlite:", 0) == 0 ? where.substr(7) : where;
    // Both an empty argument and a bare "sqlite:" end here.
    if (path.empty()) throw StoreError("no database path given (sqlite:PATH)");
    return std::make_unique<SqliteStore>(path);
}
