/**********************************************************************************************
*   pg_store: the shared store, for several service instances in front of one PostgreSQL.
*   Every instance reads the same tables, so a post to one is in the chat of the others at
*   once; the chat's newest lines are served from memory only while the database vouches,
*   through a notification its triggers send on every change, that they are the same. Each call runs in its own transaction on a connection of a small
*   pool (opened as calls need them); a broken connection is opened again once before a call
*   gives up.
*   Instances that start together migrate under an advisory lock, one after the other.
**********************************************************************************************/
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "log.h"
#include "store.h"
#include "text.h"

namespace {

// Version recorded in schema_version after migrate. Each step up to it has its own SCHEMA_n below.
constexpr int SCHEMA_VERSION = 7;
// Key of the transaction-level advisory lock that migrate takes.
constexpr long MIGRATION_LOCK = 0x6d69626f;  // "mibo"
// Calls at once per instance: a few, since the server's own connection limit is shared by
// every instance and every operator command.
constexpr size_t POOL_SIZE = 4;

// Applied in order by migrate, each only when the recorded version is below its number, and all
// inside migrate's one transaction.
const char *const SCHEMA_1 = R"sql(
CREATE TABLE accounts (
    id BIGSERIAL PRIMARY KEY,
    platform TEXT NOT NULL,
    chatter TEXT NOT NULL,
    name TEXT NOT NULL,
    blocked BOOLEAN NOT NULL DEFAULT FALSE,
    UNIQUE (platform, chatter)
);
CREATE TABLE logins (login_hash TEXT PRIMARY KEY, account BIGINT NOT NULL REFERENCES accounts(id));
CREATE TABLE sessions (token_hash TEXT PRIMARY KEY, login_hash TEXT NOT NULL, expires_at BIGINT NOT NULL);
CREATE TABLE messages (
    seq BIGSERIAL PRIMARY KEY,
    platform TEXT NOT NULL,
    chatter TEXT NOT NULL,
    text TEXT NOT NULL,
    account BIGINT REFERENCES accounts(id),
    at BIGINT NOT NULL,
    deleted BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE INDEX messages_by_account ON messages (account, seq);
CREATE TABLE names (platform TEXT NOT NULL, chatter TEXT NOT NULL, name TEXT NOT NULL, PRIMARY KEY (platform, chatter));
CREATE TABLE live (name TEXT PRIMARY KEY);
)sql";

const char *const SCHEMA_2 = R"sql(
CREATE TABLE browser_sessions (
    token_hash TEXT PRIMARY KEY,
    account BIGINT NOT NULL REFERENCES accounts(id),
    expires_at BIGINT NOT NULL
);
)sql";

// Fills last_post from each account's newest line so postAs keeps working on existing data. The
// unique index on source lets addBridged skip a line stored before. Rows with a NULL source do not
// collide, because PostgreSQL unique indexes allow any number of NULLs.
const char *const SCHEMA_3 = R"sql(
ALTER TABLE accounts ADD COLUMN last_post BIGINT NOT NULL DEFAULT 0;
UPDATE accounts a SET last_post = COALESCE((SELECT MAX(at) FROM messages m WHERE m.account = a.id), 0);
ALTER TABLE messages ADD COLUMN source TEXT;
CREATE UNIQUE INDEX messages_by_source ON messages (source);
)sql";

// Adds when and from where a session or login was asked for, with defaults so existing rows stay
// valid.
const char *const SCHEMA_4 = R"sql(
ALTER TABLE sessions ADD COLUMN asked_at BIGINT NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN asked_from TEXT NOT NULL DEFAULT '';
ALTER TABLE logins ADD COLUMN tied_at BIGINT NOT NULL DEFAULT 0;
ALTER TABLE logins ADD COLUMN asked_at BIGINT NOT NULL DEFAULT 0;
ALTER TABLE logins ADD COLUMN asked_from TEXT NOT NULL DEFAULT '';
CREATE INDEX logins_by_account ON logins (account);
)sql";

// Blocked guest names are stored by skeleton, and blocked addresses by the key the caller passes.
const char *const SCHEMA_5 = R"sql(
CREATE TABLE blocked_names (skeleton TEXT PRIMARY KEY);
CREATE TABLE blocked_addresses (address TEXT PRIMARY KEY);
)sql";

// Whoever changes the chat (an instance, an operator command, a hand-written statement) tells
// every instance listening, once per transaction.
const char *const SCHEMA_6 = R"sql(
CREATE INDEX sessions_by_expiry ON sessions (expires_at);
CREATE INDEX browser_sessions_by_expiry ON browser_sessions (expires_at);
CREATE FUNCTION mibo_chat_changed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('mibo_chat', '');
    RETURN NULL;
END $$;
CREATE TRIGGER messages_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON messages
    FOR EACH STATEMENT EXECUTE FUNCTION mibo_chat_changed();
CREATE TRIGGER accounts_blocked AFTER UPDATE OF blocked OR DELETE ON accounts
    FOR EACH STATEMENT EXECUTE FUNCTION mibo_chat_changed();
)sql";

// The new columns have defaults. Existing lines get an empty from_key.
const char *const SCHEMA_7 = R"sql(
CREATE TABLE operators (account BIGINT PRIMARY KEY REFERENCES accounts(id));
ALTER TABLE messages ADD COLUMN from_key TEXT NOT NULL DEFAULT '';
CREATE TABLE moderation_log (
    id BIGSERIAL PRIMARY KEY,
    at BIGINT NOT NULL,
    done_by TEXT NOT NULL,
    action TEXT NOT NULL,
    target TEXT NOT NULL,
    undone BOOLEAN NOT NULL DEFAULT FALSE
);
)sql";

// Must equal the channel name pg_notify uses in SCHEMA_6's trigger function, or no notice arrives.
constexpr const char *CHAT_CHANNEL = "mibo_chat";

// Store backed by PostgreSQL through libpqxx. Each public call runs as one transaction through
// run, and calls that change what the chat shows go through runChat so this instance's version
// moves at once.
class PgStore : public Store {
public:
    // The first connection migrates the schema before it joins the pool, so opened starts at 1.
    explicit PgStore(const std::string &url) : url(url) {
        try {
            auto first = std::make_unique<pqxx::connection>(url);
            migrate(*first);
            idle.push_back(std::move(first));
            opened = 1;
        } catch (const StoreError &) {
            // A StoreError from migrate, such as a newer schema, keeps its own message.
            throw;
        } catch (const std::exception &e) {
            // Other errors are wrapped with the address shown without its password, and only the
            // first line of the driver's message.
            throw StoreError("cannot use the database " + redacted(url) + ": " + firstLine(e.what()));
        }
    }

    ~PgStore() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under mutex because listen reads it under the same mutex.
            stopping = true;
        }
        // Wakes listen from its one-second pause between reconnects. Inside its wait for notices
        // it sees the flag within about 200 ms.
        stopped.notify_all();
        if (listener.joinable()) listener.join();
    }

    // The listener starts with the first poll: operator commands, which never poll, open and
    // close the store without it.
    uint64_t chatVersion() override {
        std::call_once(listenerStarted, [this] { listener = std::thread(&PgStore::listen, this); });
        // While listening, the version changes only on a notice or this instance's own chat
        // writes. While not listening, each call returns a new value, so every poll rereads the
        // database.
        return listening ? version.load() : ++version;
    }

    std::optional<Account> accountForLogin(const std::string &loginHash) override {
        // A login hash not in logins gives no account.
        return run<std::optional<Account>>([&](pqxx::work &w) -> std::optional<Account> {
            pqxx::result r = w.exec_params("SELECT a.id, a.platform, a.chatter, a.name, a.blocked FROM logins l "
                                           "JOIN accounts a ON a.id = l.account WHERE l.login_hash = $1",
                                           loginHash);
            if (r.empty()) return std::nullopt;
            return readAccount(r[0]);
        });
    }

    Account tieLogin(const PendingLogin &login, const std::string &platform, const std::string &chatter,
                     const std::string &name, int64_t at) override {
        return run<Account>([&](pqxx::work &w) {
            // The upsert keeps one account per (platform, chatter) and refreshes its name.
            // RETURNING gives the row in either case.
            pqxx::row a = w.exec_params1("INSERT INTO accounts (platform, chatter, name) VALUES ($1, $2, $3) "
                                         "ON CONFLICT (platform, chatter) DO UPDATE SET name = excluded.name "
                                         "RETURNING id, platform, chatter, name, blocked",
                                         platform, chatter, name);
            Account account = readAccount(a);
            // Tying a hash that is already tied moves it to this account and replaces its times
            // and origin.
            w.exec_params0("INSERT INTO logins (login_hash, account, tied_at, asked_at, asked_from) VALUES ($1, $2, $3, $4, $5) "
                           "ON CONFLICT (login_hash) DO UPDATE SET account = excluded.account, tied_at = excluded.tied_at, "
                           "asked_at = excluded.asked_at, asked_from = excluded.asked_from",
                           login.loginHash, account.id, at, login.asked.at, login.asked.from);
            // Account, login and name are written in one transaction, so either all of them change
            // or none does.
            w.exec_params0("INSERT INTO names (platform, chatter, name) VALUES ($1, $2, $3) "
                           "ON CONFLICT (platform, chatter) DO UPDATE SET name = excluded.name",
                           platform, chatter, name);
            return account;
        });
    }

    std::vector<TiedLogin> loginsOf(int64_t account) override {
        return run<std::vector<TiedLogin>>([&](pqxx::work &w) {
            // The first 16 characters of the hash serve as the login's reference, which untieLogin
            // matches. Ties are listed newest first, and equal times are ordered by hash.
            pqxx::result r = w.exec_params("SELECT substr(login_hash, 1, 16), tied_at, asked_at, asked_from FROM logins "
                                           "WHERE account = $1 ORDER BY tied_at DESC, login_hash",
                                           account);
            std::vector<TiedLogin> out;
            for (const pqxx::row &row : r)
                out.push_back({row[0].as<std::string>(), row[1].as<int64_t>(), {row[2].as<int64_t>(), row[3].as<std::string>()}});
            return out;
        });
    }

    bool untieLogin(int64_t account, const std::string &ref) override {
        return run<bool>([&](pqxx::work &w) {
            // Deletes only when the reference belongs to this account. Returns false when nothing
            // matched.
            return w.exec_params("DELETE FROM logins WHERE account = $1 AND substr(login_hash, 1, 16) = $2", account, ref)
                       .affected_rows() > 0;
        });
    }

    void addSession(const std::string &tokenHash, const std::string &loginHash, int64_t expiresAt,
                    const LoginRequest &asked) override {
        run<int>([&](pqxx::work &w) {
            // Expired sessions and sign-ins are of no use to anyone: anonymous checks leave no
            // more rows than the limits let through in a session's ten minutes.
            w.exec_params0("DELETE FROM sessions WHERE expires_at < $1", asked.at);
            w.exec_params0("DELETE FROM browser_sessions WHERE expires_at < $1", asked.at);
            w.exec_params0("INSERT INTO sessions (token_hash, login_hash, expires_at, asked_at, asked_from) "
                           "VALUES ($1, $2, $3, $4, $5)",
                           tokenHash, loginHash, expiresAt, asked.at, asked.from);
            return 0;
        });
    }

    std::optional<LoginRequest> peekSession(const std::string &tokenHash, int64_t now) override {
        return run<std::optional<LoginRequest>>([&](pqxx::work &w) -> std::optional<LoginRequest> {
            // A session still counts on the second it expires (expires_at >= now). The row is left
            // in place.
            pqxx::result r = w.exec_params("SELECT asked_at, asked_from FROM sessions WHERE token_hash = $1 AND expires_at >= $2",
                                           tokenHash, now);
            if (r.empty()) return std::nullopt;
            return LoginRequest{r[0][0].as<int64_t>(), r[0][1].as<std::string>()};
        });
    }

    std::optional<PendingLogin> takeSession(const std::string &tokenHash, int64_t now) override {
        return run<std::optional<PendingLogin>>([&](pqxx::work &w) -> std::optional<PendingLogin> {
            // Deleted first, whether or not it has expired, so a token works at most once and an
            // expired one is removed too.
            pqxx::result r = w.exec_params("DELETE FROM sessions WHERE token_hash = $1 "
                                           "RETURNING login_hash, expires_at, asked_at, asked_from",
                                           tokenHash);
            // Here an expired session is one whose expires_at is before now. Example: expires_at
            // 100 with now 101 gives nothing, but the row is already gone.
            if (r.empty() || r[0][1].as<int64_t>() < now) return std::nullopt;
            return PendingLogin{r[0][0].as<std::string>(), {r[0][2].as<int64_t>(), r[0][3].as<std::string>()}};
        });
    }

    void addBrowserSession(const std::string &tokenHash, int64_t account, int64_t expiresAt) override {
        run<int>([&](pqxx::work &w) {
            w.exec_params0("INSERT INTO browser_sessions (token_hash, account, expires_at) VALUES ($1, $2, $3)",
                           tokenHash, account, expiresAt);
            return 0;
        });
    }

    std::optional<Account> browserAccount(const std::string &tokenHash, int64_t now) override {
        // Only a session that has not expired (expires_at >= now) maps to its account. The
        // account's blocked flag is returned for the caller to act on.
        return run<std::optional<Account>>([&](pqxx::work &w) -> std::optional<Account> {
            pqxx::result r = w.exec_params("SELECT a.id, a.platform, a.chatter, a.name, a.blocked FROM browser_sessions b "
                                           "JOIN accounts a ON a.id = b.account WHERE b.token_hash = $1 AND b.expires_at >= $2",
                                           tokenHash, now);
            if (r.empty()) return std::nullopt;
            return readAccount(r[0]);
        });
    }

    std::string addMessage(const ChatMessage &m, std::optional<int64_t> account, int64_t at,
                           const std::string &fromKey = "") override {
        return runChat<std::string>([&](pqxx::work &w) {
            // Two statements, because a line without an account leaves the account column NULL.
            // Ids are "m" followed by the sequence number.
            pqxx::row r = account ? w.exec_params1("INSERT INTO messages (platform, chatter, text, account, at, from_key) "
                                                   "VALUES ($1, $2, $3, $4, $5, $6) RETURNING seq",
                                                   m.platform, m.chatter, m.text, *account, at, fromKey)
                                  : w.exec_params1("INSERT INTO messages (platform, chatter, text, at, from_key) "
                                                   "VALUES ($1, $2, $3, $4, $5) RETURNING seq",
                                                   m.platform, m.chatter, m.text, at, fromKey);
            return "m" + r[0].as<std::string>();
        });
    }

    // INT64_MAX puts no upper limit on seq, so this gives the newest count shown lines.
    std::vector<ChatMessage> newestMessages(int count) override { return messagesUpTo(INT64_MAX, count); }

    std::vector<ChatMessage> messagesBefore(const std::string &id, int count) override {
        std::optional<int64_t> seq = messageSequence(id);
        // An id messageSequence cannot read yields an empty list.
        return seq ? messagesUpTo(*seq, count) : std::vector<ChatMessage>();
    }

    std::optional<std::string> postAs(const Account &account, const std::string &text, int64_t at) override {
        return runChat<std::optional<std::string>>([&](pqxx::work &w) -> std::optional<std::string> {
            // The update locks the account's row: a second instance's post of the same second
            // waits here, then finds last_post moved and stores nothing.
            if (w.exec_params("UPDATE accounts SET last_post = $1 WHERE id = $2 AND last_post < $1", at, account.id)
                    .affected_rows() == 0)
                return std::nullopt;
            pqxx::row r = w.exec_params1("INSERT INTO messages (platform, chatter, text, account, at) "
                                         "VALUES ($1, $2, $3, $4, $5) RETURNING seq",
                                         account.platform, account.chatter, text, account.id, at);
            return "m" + r[0].as<std::string>();
        });
    }

    std::optional<std::string> addBridged(const ChatMessage &m, const std::string &source, int64_t at) override {
        return runChat<std::optional<std::string>>([&](pqxx::work &w) -> std::optional<std::string> {
            // A source already in the table inserts nothing, and RETURNING then yields no row. The
            // caller gets an empty result and the bridged line is stored once.
            pqxx::result r = w.exec_params("INSERT INTO messages (platform, chatter, text, at, source) "
                                           "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (source) DO NOTHING RETURNING seq",
                                           m.platform, m.chatter, m.text, at, source);
            if (r.empty()) return std::nullopt;
            return "m" + r[0][0].as<std::string>();
        });
    }

    std::optional<std::string> nameOf(const std::string &platform, const std::string &chatter) override {
        return run<std::optional<std::string>>([&](pqxx::work &w) -> std::optional<std::string> {
            // Unknown chatters give no name.
            pqxx::result r = w.exec_params("SELECT name FROM names WHERE platform = $1 AND chatter = $2", platform, chatter);
            if (r.empty()) return std::nullopt;
            return r[0][0].as<std::string>();
        });
    }

    void rememberName(const std::string &platform, const std::string &chatter, const std::string &name) override {
        run<int>([&](pqxx::work &w) {
            // Always the latest name wins for a (platform, chatter) pair.
            w.exec_params0("INSERT INTO names (platform, chatter, name) VALUES ($1, $2, $3) "
                           "ON CONFLICT (platform, chatter) DO UPDATE SET name = excluded.name",
                           platform, chatter, name);
            return 0;
        });
    }

    void setLive(const std::string &channel, bool live) override {
        run<int>([&](pqxx::work &w) {
            // Going live twice or ending a broadcast that is not live changes nothing and raises
            // no error.
            if (live) w.exec_params0("INSERT INTO live (name) VALUES ($1) ON CONFLICT DO NOTHING", channel);
            else w.exec_params0("DELETE FROM live WHERE name = $1", channel);
            return 0;
        });
    }

    std::vector<std::string> liveChannels() override {
        return run<std::vector<std::string>>([&](pqxx::work &w) {
            std::vector<std::string> out;
            // Sorted by name so the list is stable.
            for (const pqxx::row &row : w.exec("SELECT name FROM live ORDER BY name")) out.push_back(row[0].as<std::string>());
            return out;
        });
    }

    bool deleteMessage(const std::string &id) override {
        std::optional<int64_t> seq = messageSequence(id);
        if (!seq) return false;
        return runChat<bool>([&](pqxx::work &w) {
            // The text is cleared along with the flag, which is how hideGuestLines tells an
            // individually deleted line apart. A line already deleted returns false.
            return w.exec_params("UPDATE messages SET deleted = TRUE, text = '' WHERE seq = $1 AND NOT deleted", *seq)
                       .affected_rows() > 0;
        });
    }

    std::vector<Account> accountsLike(const std::string &name) override {
        return run<std::vector<Account>>([&](pqxx::work &w) {
            std::string wanted = nameSkeleton(name);
            std::vector<Account> out;
            // Compares skeletons in this process, so every account row is read on each call.
            for (const pqxx::row &r : w.exec("SELECT id, platform, chatter, name, blocked FROM accounts ORDER BY id"))
                if (nameSkeleton(r[3].as<std::string>()) == wanted) out.push_back(readAccount(r));
            return out;
        });
    }

    bool blockAccount(int64_t id) override {
        // runChat because messagesUpTo leaves out a blocked account's lines. The accounts_blocked
        // trigger tells the other instances. Blocking an account that is already blocked returns
        // false.
        return changesChat("UPDATE accounts SET blocked = TRUE WHERE id = $1 AND NOT blocked", id);
    }

    // Also hides that name's lines, through guestNameBlock.
    bool blockGuestName(const std::string &name) override { return guestNameBlock(name, true); }

    bool guestNameBlocked(const std::string &name) override {
        return run<bool>([&](pqxx::work &w) {
            // The name is reduced to its skeleton, so any name with the same skeleton counts as
            // blocked.
            return !w.exec_params("SELECT 1 FROM blocked_names WHERE skeleton = $1", nameSkeleton(name)).empty();
        });
    }

    bool blockAddress(const std::string &key) override {
        // Not a chat change. The list only matters when the caller checks addressBlocked.
        return changes("INSERT INTO blocked_addresses (address) VALUES ($1) ON CONFLICT DO NOTHING", key);
    }

    bool addressBlocked(const std::string &key) override {
        return run<bool>([&](pqxx::work &w) {
            return !w.exec_params("SELECT 1 FROM blocked_addresses WHERE address = $1", key).empty();
        });
    }

    bool unblockAccount(int64_t id) override {
        return changesChat("UPDATE accounts SET blocked = FALSE WHERE id = $1 AND blocked", id);
    }

    // Also shows the name's lines again, except those deleted on their own.
    bool unblockGuestName(const std::string &name) override { return guestNameBlock(name, false); }

    bool unblockAddress(const std::string &key) override {
        return changes("DELETE FROM blocked_addresses WHERE address = $1", key);
    }

    std::optional<MessageAuthor> authorOf(const std::string &messageId) override {
        // A deleted line, or an id messageSequence cannot read, gives no author.
        std::optional<int64_t> seq = messageSequence(messageId);
        if (!seq) return std::nullopt;
        return run<std::optional<MessageAuthor>>([&](pqxx::work &w) -> std::optional<MessageAuthor> {
            pqxx::result r = w.exec_params("SELECT account, platform, chatter, from_key FROM messages WHERE seq = $1 AND NOT deleted", *seq);
            if (r.empty()) return std::nullopt;
            MessageAuthor a{std::nullopt, r[0][1].as<std::string>(), r[0][2].as<std::string>(), r[0][3].as<std::string>()};
            // account stays empty for lines stored without one, such as guest and bridged lines.
            if (!r[0][0].is_null()) a.account = r[0][0].as<int64_t>();
            return a;
        });
    }

    bool makeOperator(int64_t account) override {
        // INSERT from SELECT inserts nothing for an id with no account, so that case and an
        // existing operator both return false.
        return changes("INSERT INTO operators (account) SELECT id FROM accounts WHERE id = $1 ON CONFLICT DO NOTHING", account);
    }

    bool isOperator(int64_t account) override {
        return run<bool>([&](pqxx::work &w) {
            return !w.exec_params("SELECT 1 FROM operators WHERE account = $1", account).empty();
        });
    }

    int64_t logModeration(const ModerationStep &step) override {
        return run<int64_t>([&](pqxx::work &w) {
            // Returns the new step's id. undone starts false from the column default.
            return w.exec_params1("INSERT INTO moderation_log (at, done_by, action, target) VALUES ($1, $2, $3, $4) RETURNING id",
                                  step.at, step.doneBy, step.action, step.target)[0].as<int64_t>();
        });
    }

    std::vector<ModerationStep> moderationLog(int count) override {
        return run<std::vector<ModerationStep>>([&](pqxx::work &w) {
            std::vector<ModerationStep> out;
            // Newest first, at most count steps.
            for (const pqxx::row &r : w.exec_params("SELECT id, at, done_by, action, target, undone FROM moderation_log "
                                                    "ORDER BY id DESC LIMIT $1", count))
                out.push_back(readStep(r));
            return out;
        });
    }

    std::optional<ModerationStep> moderationStep(int64_t id) override {
        return run<std::optional<ModerationStep>>([&](pqxx::work &w) -> std::optional<ModerationStep> {
            pqxx::result r = w.exec_params("SELECT id, at, done_by, action, target, undone FROM moderation_log WHERE id = $1", id);
            if (r.empty()) return std::nullopt;
            return readStep(r[0]);
        });
    }

    bool markUndone(int64_t id) override {
        // A step already undone, or an unknown id, returns false.
        return changes("UPDATE moderation_log SET undone = TRUE WHERE id = $1 AND NOT undone", id);
    }

    bool reachable() override {
        // Goes through run, so a lost connection is retried once before this throws instead of
        // returning false.
        return run<bool>([](pqxx::work &w) { return w.exec1("SELECT 1")[0].as<int>() == 1; });
    }

    void backUpTo(const std::string &) override {
        // Always throws. This store has no built-in backup.
        throw StoreError("a PostgreSQL database is backed up with pg_dump (see the README), not by mibo-service");
    }

private:
    std::string url;
    // Guards idle, opened and stopping.
    std::mutex mutex;
    // Signalled whenever a Lent gives back a connection or its slot.
    std::condition_variable returned;
    std::vector<std::unique_ptr<pqxx::connection>> idle;
    // Never exceeds POOL_SIZE. A slot counts from the moment it is reserved, even before its
    // connection opens.
    size_t opened = 0;  // idle ones and those lent out

    // A connection of the pool, back in it when the call is over (dropped when it broke).
    class Lent {
    public:
        // Waits until a connection is idle or a slot is free. Example: with POOL_SIZE 4 and four
        // connections lent out, a fifth call waits here until one comes back.
        explicit Lent(PgStore &store) : store(store) {
            std::unique_lock<std::mutex> lock(store.mutex);
            store.returned.wait(lock, [&] { return !store.idle.empty() || store.opened < POOL_SIZE; });
            if (!store.idle.empty()) {
                connection = std::move(store.idle.back());
                store.idle.pop_back();
            } else {
                // The slot is reserved with connection left null, so get opens it without holding
                // the mutex.
                store.opened++;  // opened below, outside the lock
            }
        }
        ~Lent() {
            std::lock_guard<std::mutex> lock(store.mutex);
            // An open connection goes back to idle. A dropped or closed one gives up its slot, so
            // a later call can open a new one.
            if (connection && connection->is_open()) store.idle.push_back(std::move(connection));
            else store.opened--;
            store.returned.notify_one();
        }
        pqxx::connection &get() {
            // Opens lazily, and reopens a connection that was dropped or has closed. This is how
            // run's retry gets a fresh connection.
            if (!connection || !connection->is_open()) connection = std::make_unique<pqxx::connection>(store.url);
            return *connection;
        }
        // Drops the broken connection so the next get opens a new one.
        void drop() { connection.reset(); }

    private:
        PgStore &store;
        std::unique_ptr<pqxx::connection> connection;
    };

    // The chat version chatVersion returns. Notices, the listener's start and runChat each raise
    // it.
    std::atomic<uint64_t> version{0};
    // True only while the listener holds a working connection with its notice registered.
    std::atomic<bool> listening{false};
    bool stopping = false;  // under mutex
    // Wakes the listener's one-second pause when the store is destroyed.
    std::condition_variable stopped;
    // Makes sure the listener thread is started at most once, on the first chatVersion call.
    std::once_flag listenerStarted;
    std::thread listener;

    // Registers for CHAT_CHANNEL on the listener's connection, and counts each notice by raising
    // the version. The notice carries no payload.
    class ChatNotices : public pqxx::notification_receiver {
    public:
        ChatNotices(pqxx::connection_base &c, std::atomic<uint64_t> &version)
            : notification_receiver(c, CHAT_CHANNEL), version(version) {}
        void operator()(const std::string &, int) override { version++; }

    private:
        std::atomic<uint64_t> &version;
    };

    // Holds a connection of its own that listens for changes to the chat; while it is down
    // (the database restarting, say) every poll reads the database.
    void listen() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            // Released while connecting and waiting, so other calls and the destructor are not
            // held up.
            lock.unlock();
            try {
                pqxx::connection c(url);
                ChatNotices notices(c, version);
                // This increment happens after the receiver is registered, so a change made while
                // not listening is still caught.
                version++;  // what changed before the listening began
                listening = true;
                for (;;) {
                    {
                        std::lock_guard<std::mutex> held(mutex);
                        // Checked between waits so the destructor's join returns within about one
                        // wait.
                        if (stopping) break;
                    }
                    // Waits up to 0 s plus 200000 µs, which is 200 ms, for a notice. ChatNotices
                    // gets each notice that arrives.
                    c.await_notification(0, 200 * 1000);
                    // A broken connection ends the wait quietly; the next call would open it again
                    // without a word, and what changed meanwhile would go unnoticed.
                    if (!c.is_open()) throw pqxx::broken_connection("the connection closed");
                }
            } catch (const std::exception &e) {
                logLine(LogLevel::Warn, std::string("not listening for chat changes (polls read the database "
                                                    "until it is back): ") + firstLine(e.what()));
            }
            // Until the next connection works, chatVersion gives every poll a new version.
            listening = false;
            lock.lock();
            // Waits a second before reconnecting, and returns at once when the store is being
            // destroyed.
            stopped.wait_for(lock, std::chrono::seconds(1), [this] { return stopping; });
        }
    }

    // One statement with one value; whether it changed anything.
    template <class T> bool changes(const char *sql, const T &value) {
        return run<bool>([&](pqxx::work &w) { return w.exec_params(sql, value).affected_rows() > 0; });
    }
    template <class T> bool changesChat(const char *sql, const T &value) {
        // Like changes, but raises this instance's chat version afterwards.
        return runChat<bool>([&](pqxx::work &w) { return w.exec_params(sql, value).affected_rows() > 0; });
    }

    // A write to the chat: this instance's next poll sees it without waiting for the notice.
    template <class T, class Work> T runChat(Work work) {
        T result = run<T>(work);
        // Raised after the commit, so this instance's next poll rereads. It is raised even when
        // the work changed no row.
        version++;
        return result;
    }

    // One transaction per call; committed only when the work returns.
    template <class T, class Work> T run(Work work) {
        // One pool connection is held for the whole call, including its retry.
        Lent lent(*this);
        // A broken connection is retried once on a freshly opened connection, so the work may run
        // twice. The first transaction never reached commit.
        for (int attempt = 0;; attempt++) {
            try {
                pqxx::work w(lent.get());
                T result = work(w);
                w.commit();
                return result;
            } catch (const pqxx::broken_connection &e) {
                // On a second broken connection in a row, the call gives up with a StoreError.
                lent.drop();
                if (attempt > 0) throw StoreError(std::string("database connection lost: ") + firstLine(e.what()));
            } catch (const pqxx::sql_error &e) {
                // SQL errors are not retried. The uncommitted transaction is rolled back when w
                // goes out of scope.
                throw StoreError(std::string("database: ") + firstLine(e.what()));
            }
        }
    }

    // Migrates inside one transaction. A failure leaves the schema as it was.
    void migrate(pqxx::connection &connection) {
        pqxx::work w(connection);
        // The transaction-level lock is held until the commit. An instance starting at the same
        // time waits here, then finds the new version and runs no step.
        w.exec1("SELECT pg_advisory_xact_lock(" + std::to_string(MIGRATION_LOCK) + ")");
        w.exec0("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        pqxx::result v = w.exec("SELECT version FROM schema_version");
        // No row means a new database, which gets every step. Example: a recorded version of 4
        // runs SCHEMA_5, 6 and 7 and then records 7.
        int version = v.empty() ? 0 : v[0][0].as<int>();
        if (version > SCHEMA_VERSION)
            throw StoreError("the database was written by a newer mibo-service (schema " + std::to_string(version) + ")");
        if (version < 1) w.exec0(SCHEMA_1);
        if (version < 2) w.exec0(SCHEMA_2);
        if (version < 3) w.exec0(SCHEMA_3);
        if (version < 4) w.exec0(SCHEMA_4);
        if (version < 5) w.exec0(SCHEMA_5);
        if (version < 6) w.exec0(SCHEMA_6);
        if (version < 7) w.exec0(SCHEMA_7);
        // schema_version holds a single row, inserted the first time and updated afterwards.
        if (v.empty()) w.exec_params0("INSERT INTO schema_version (version) VALUES ($1)", SCHEMA_VERSION);
        else w.exec_params0("UPDATE schema_version SET version = $1", SCHEMA_VERSION);
        w.commit();
    }

    // The `count` shown lines before the sequence number `below`, oldest first.
    std::vector<ChatMessage> messagesUpTo(int64_t below, int count) {
        return run<std::vector<ChatMessage>>([&](pqxx::work &w) {
            pqxx::result r = w.exec_params(
                "SELECT seq, platform, chatter, text, at FROM messages m WHERE seq < $1 AND NOT deleted AND NOT EXISTS "
                "(SELECT 1 FROM accounts a WHERE a.id = m.account AND a.blocked) ORDER BY seq DESC LIMIT $2",
                below, count);
            std::vector<ChatMessage> out;
            // The query takes the newest lines below the bound, and the reversed walk puts them
            // oldest first. Example: seq 1 to 10, below 8, count 3 selects 7, 6, 5 and returns 5,
            // 6, 7.
            for (auto it = r.rbegin(); it != r.rend(); ++it)
                out.push_back({"m" + (*it)[0].as<std::string>(), (*it)[1].as<std::string>(), (*it)[2].as<std::string>(),
                               (*it)[3].as<std::string>(), (*it)[4].as<int64_t>()});
            return out;
        });
    }

    // Blocks a guest name (and what looks like it) and hides its lines, or undoes that; whether
    // the block list changed.
    bool guestNameBlock(const std::string &name, bool blocked) {
        return runChat<bool>([&](pqxx::work &w) {
            std::string skeleton = nameSkeleton(name);
            // Both statements are safe to repeat. A second block or unblock changes no row and
            // returns false.
            bool changed = w.exec_params(blocked ? "INSERT INTO blocked_names (skeleton) VALUES ($1) ON CONFLICT DO NOTHING"
                                                 : "DELETE FROM blocked_names WHERE skeleton = $1",
                                         skeleton)
                               .affected_rows() > 0;
            // Runs even when the block list did not change, so the lines' state follows the call
            // either way.
            hideGuestLines(w, skeleton, blocked);
            return changed;
        });
    }

    // Hides the lines of every guest whose name looks like the skeleton, or shows them again: a
    // line deleted on its own has no text left and stays deleted.
    static void hideGuestLines(pqxx::work &w, const std::string &skeleton, bool hidden) {
        // Only chatters with lines not yet in the wanted state and with text left are read. Their
        // names are compared by skeleton in this process. The text <> '' test keeps individually
        // deleted lines, whose text was cleared, deleted when a name is unblocked.
        for (const pqxx::row &r : w.exec_params("SELECT DISTINCT chatter FROM messages WHERE platform = 'dunmere' "
                                                "AND deleted <> $1 AND text <> ''", hidden))
            if (nameSkeleton(r[0].as<std::string>()) == skeleton)
                w.exec_params0("UPDATE messages SET deleted = $1 WHERE platform = 'dunmere' AND chatter = $2 AND text <> ''",
                               hidden, r[0].as<std::string>());
    }

    static ModerationStep readStep(const pqxx::row &r) {
        // Column order must match the SELECTs in moderationLog and moderationStep.
        return {r[0].as<int64_t>(), r[1].as<int64_t>(), r[2].as<std::string>(), r[3].as<std::string>(),
                r[4].as<std::string>(), r[5].as<bool>()};
    }

    static Account readAccount(const pqxx::row &r) {
        // Expects the columns id, platform, chatter, name, blocked, in the order every account
        // query selects them.
        return {r[0].as<int64_t>(), r[1].as<std::string>(), r[2].as<std::string>(), r[3].as<std::string>(), r[4].as<bool>()};
    }

    // Without a newline, npos keeps the whole text.
    static std::string firstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

    // The address without its password, for messages.
    static std::string redacted(const std::string &url) {
        // rfind finds the last '@', so a password that contains '@' is hidden whole.
        size_t scheme = url.find("://"), at = url.rfind('@');
        if (scheme == std::string::npos || at == std::string::npos || at < scheme) return url;
        size_t colon = url.find(':', scheme + 3);
        if (colon == std::string::npos || colon > at) return url;
        return url.substr(0, colon) + ":***" + url.substr(at);
    }
};

}  // namespace

// The constructor connects and migrates, so this throws StoreError when the database cannot be
// used.
std::unique_ptr<Store> openPostgresStore(const std::string &url) { return std::make_unique<PgStore>(url); }
