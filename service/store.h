/**********************************************************************************************
*   store: everything the service keeps, behind one interface, so that the routes never see
*   SQL and the embedded and the shared database serve alike. Every call is safe from any
*   thread; every write is durable when the call returns.
**********************************************************************************************/
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct ChatMessage {
    std::string id;        // unique, as the companion's chat marker compares it
    std::string platform;  // "web", "twitch", "matrix", "discord", "dunmere" (guests)
    std::string chatter;   // the chatter's id on that platform (a guest's display name)
    std::string text;
    int64_t at = 0;  // when it was posted or bridged (Unix seconds)
};

struct Account {
    int64_t id = 0;
    std::string platform;  // "web" for a local account, "twitch" for a Twitch one
    std::string chatter;   // its id on that platform
    std::string name;      // display name
    bool blocked = false;
};

// Who asked for a login (the companion's login check). The page that ties the login shows it,
// and so does the list of an account's companions, so that a person can tell their own
// companion from one whose link somebody else sent them.
struct LoginRequest {
    int64_t at = 0;
    std::string from;  // the address the check came from
};

// A login an authorize session names, once the session is used up.
struct PendingLogin {
    std::string loginHash;
    LoginRequest asked;
};

// A companion tied to an account, as its owner sees it.
struct TiedLogin {
    std::string ref;  // names it for untying (the start of its hash): tells nothing of the login id
    int64_t tiedAt = 0;
    LoginRequest asked;
};

// Who wrote a message, for blocking them from the line itself.
struct MessageAuthor {
    std::optional<int64_t> account;  // none for a guest or a bridged line
    std::string platform, chatter;
    std::string fromKey;  // a guest's address, by its limit key; empty for everyone else
};

// One step of moderation, as the log keeps it.
struct ModerationStep {
    int64_t id = 0, at = 0;
    std::string doneBy;  // the operator's name, or "command line"
    std::string action;  // "delete message", "block account", "block guest", "block address", "unblock …", "make operator"
    std::string target;  // the message id, account id, guest name or address key
    bool undone = false;
};

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Store {
public:
    virtual ~Store() = default;

    // Logins: the login id is a secret, so only a hash of it ever arrives here.
    virtual std::optional<Account> accountForLogin(const std::string &loginHash) = 0;
    // Creates (or finds, by platform and chatter id) the account and ties the login to it at `at`.
    virtual Account tieLogin(const PendingLogin &login, const std::string &platform, const std::string &chatter,
                             const std::string &name, int64_t at) = 0;
    // The logins tied to an account, the newest first.
    virtual std::vector<TiedLogin> loginsOf(int64_t account) = 0;
    // Unties the account's login that `ref` names. False when the account has no such login.
    virtual bool untieLogin(int64_t account, const std::string &ref) = 0;
    // Authorize sessions: short-lived and single-use; only the token's hash is kept.
    virtual void addSession(const std::string &tokenHash, const std::string &loginHash, int64_t expiresAt,
                            const LoginRequest &asked) = 0;
    // Who asked for a session that exists, is unused and not expired at `now`; it stays unused.
    virtual std::optional<LoginRequest> peekSession(const std::string &tokenHash, int64_t now) = 0;
    // The login a session that exists, is unused and not expired at `now` names; it is used up.
    virtual std::optional<PendingLogin> takeSession(const std::string &tokenHash, int64_t now) = 0;

    // Browser sign-ins (the web chat page): a token's hash names an account until it expires.
    virtual void addBrowserSession(const std::string &tokenHash, int64_t account, int64_t expiresAt) = 0;
    virtual std::optional<Account> browserAccount(const std::string &tokenHash, int64_t now) = 0;

    // The chat.
    // `fromKey`: a guest's address by its limit key, kept so that an operator can block it.
    virtual std::string addMessage(const ChatMessage &message, std::optional<int64_t> account, int64_t at,
                                   const std::string &fromKey = "") = 0;
    // An account's post, unless the account posted within the same second already (nullopt
    // then). The rule holds across every instance sharing the database.
    virtual std::optional<std::string> postAs(const Account &account, const std::string &text, int64_t at) = 0;
    // A line from a bridged chat, which names it `source` there ("twitch:…", "matrix:…",
    // "discord:…"): nullopt when that line is stored already (a reconnect, or another instance
    // bridging the same chat).
    virtual std::optional<std::string> addBridged(const ChatMessage &message, const std::string &source, int64_t at) = 0;
    virtual std::vector<ChatMessage> newestMessages(int count) = 0;  // oldest first
    // The `count` lines before the message `id` (oldest first), for reading further back.
    virtual std::vector<ChatMessage> messagesBefore(const std::string &id, int count) = 0;
    // Changes whenever the newest lines may have changed, by this instance or by any other
    // sharing the database (operator commands included), so that a reply built from them can
    // be served again until it does. Never equal across a change the store cannot vouch for.
    virtual uint64_t chatVersion() = 0;
    virtual std::optional<std::string> nameOf(const std::string &platform, const std::string &chatter) = 0;
    virtual void rememberName(const std::string &platform, const std::string &chatter, const std::string &name) = 0;

    // Live channels an operator marked.
    virtual void setLive(const std::string &channel, bool live) = 0;
    virtual std::vector<std::string> liveChannels() = 0;

    // Moderation. False when there was nothing to act on.
    virtual bool deleteMessage(const std::string &id) = 0;
    // Accounts whose name looks like `name` (see nameSkeleton), for the operator to choose from.
    virtual std::vector<Account> accountsLike(const std::string &name) = 0;
    virtual bool blockAccount(int64_t id) = 0;
    // Guests go by a name they type: a name that looks like a blocked one may not post, and the
    // messages guests posted under it are hidden.
    virtual bool blockGuestName(const std::string &name) = 0;
    virtual bool guestNameBlocked(const std::string &name) = 0;
    // Addresses by the key rate limits use (an IPv4 address or an IPv6 /64): a person blocked
    // this way neither posts nor gets a login id tied from there.
    virtual bool blockAddress(const std::string &key) = 0;
    virtual bool addressBlocked(const std::string &key) = 0;
    // Undoing a block: a guest name's hidden lines show again (not those deleted one by one).
    virtual bool unblockAccount(int64_t id) = 0;
    virtual bool unblockGuestName(const std::string &name) = 0;
    virtual bool unblockAddress(const std::string &key) = 0;
    virtual std::optional<MessageAuthor> authorOf(const std::string &messageId) = 0;
    // Operators moderate from the chat page.
    virtual bool makeOperator(int64_t account) = 0;
    virtual bool isOperator(int64_t account) = 0;
    // The moderation log: every step, the newest first; a block undone is marked so, once.
    virtual int64_t logModeration(const ModerationStep &step) = 0;
    virtual std::vector<ModerationStep> moderationLog(int count) = 0;
    virtual std::optional<ModerationStep> moderationStep(int64_t id) = 0;
    virtual bool markUndone(int64_t id) = 0;

    // Running it. Whether the database answers a question now.
    virtual bool reachable() = 0;
    // A copy of the whole database, taken while it serves, written to `file` whole or not at
    // all. Only the embedded store has one to give; the shared one throws, naming pg_dump.
    virtual void backUpTo(const std::string &file) = 0;
};

// The number in a message id ("m42"); nullopt for anything else.
std::optional<int64_t> messageSequence(const std::string &id);

// "sqlite:PATH" (or a plain path) or "postgresql://…"; throws StoreError with a one-line reason when the database
// cannot be opened or made ready.
std::unique_ptr<Store> openStore(const std::string &where);
