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
    std::string platform;  // "web", "twitch", "matrix", "dunmere" (guests)
    std::string chatter;   // the chatter's id on that platform (a guest's display name)
    std::string text;
};

struct Account {
    int64_t id = 0;
    std::string platform;  // "web" for a local account, "twitch" for a Twitch one
    std::string chatter;   // its id on that platform
    std::string name;      // display name
    bool blocked = false;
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
    // Creates (or finds, by platform and chatter id) the account and ties the login to it.
    virtual Account tieLogin(const std::string &loginHash, const std::string &platform, const std::string &chatter,
                             const std::string &name) = 0;
    // Authorize sessions: short-lived and single-use; only the token's hash is kept.
    virtual void addSession(const std::string &tokenHash, const std::string &loginHash, int64_t expiresAt) = 0;
    // The login hash of a session that exists, is unused and not expired at `now`; it is used up.
    virtual std::optional<std::string> takeSession(const std::string &tokenHash, int64_t now) = 0;

    // Browser sign-ins (the web chat page): a token's hash names an account until it expires.
    virtual void addBrowserSession(const std::string &tokenHash, int64_t account, int64_t expiresAt) = 0;
    virtual std::optional<Account> browserAccount(const std::string &tokenHash, int64_t now) = 0;

    // The chat.
    virtual std::string addMessage(const ChatMessage &message, std::optional<int64_t> account, int64_t at) = 0;
    // An account's post, unless the account posted within the same second already (nullopt
    // then). The rule holds across every instance sharing the database.
    virtual std::optional<std::string> postAs(const Account &account, const std::string &text, int64_t at) = 0;
    // A line from a bridged chat, which names it `source` there ("twitch:…", "matrix:…"): nullopt
    // when that line is stored already (a reconnect, or another instance bridging the same chat).
    virtual std::optional<std::string> addBridged(const ChatMessage &message, const std::string &source, int64_t at) = 0;
    virtual std::vector<ChatMessage> newestMessages(int count) = 0;  // oldest first
    virtual std::optional<std::string> nameOf(const std::string &platform, const std::string &chatter) = 0;
    virtual void rememberName(const std::string &platform, const std::string &chatter, const std::string &name) = 0;

    // Live channels an operator marked.
    virtual void setLive(const std::string &channel, bool live) = 0;
    virtual std::vector<std::string> liveChannels() = 0;

    // Moderation. False when there was nothing to act on.
    virtual bool deleteMessage(const std::string &id) = 0;
    virtual bool blockAccount(const std::string &name) = 0;
};

// "sqlite:PATH" (or a plain path) or "postgresql://…"; throws StoreError with a one-line reason when the database
// cannot be opened or made ready.
std::unique_ptr<Store> openStore(const std::string &where);
