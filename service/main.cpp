/**********************************************************************************************
*   mibo-service: the companion web service. `mibo-service` serves; its subcommands act on the
*   same database (also while it serves), for the operator: live channels, moderation.
**********************************************************************************************/
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <curl/curl.h>

#include "discord.h"
#include "http_server.h"
#include "rate_limit.h"
#include "log.h"
#include "matrix.h"
#include "routes.h"
#include "store.h"
#include "twitch.h"

namespace {

// Splits at the last colon, so an IPv6 host works with or without brackets: "[::1]:8787" gives
// host "::1" and port 8787. A string with no colon, or one that starts with it (":8787", an empty
// host), is refused.
bool splitListen(const std::string &listen, std::string &host, int &port) {
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = listen.substr(0, colon);
    // The brackets are only stripped when something lies between them; "[]" is left as written.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // stoi throws on a missing or out-of-range number; the catch turns that into false. `used`
    // must cover the whole remainder, so "80x" is refused. The port must be 1 to 65535: port 0 is
    // not accepted here.
    try {
        size_t used = 0;
        port = std::stoi(listen.substr(colon + 1), &used);
        return used == listen.size() - colon - 1 && port > 0 && port < 65536;
    } catch (const std::exception &) {
        return false;
    }
}

// Builds a path in the directory of the running executable: /opt/mibo/mibo-service gives
// /opt/mibo/mibo-service.db. readlink writes no terminating zero, so only the n bytes it returns
// are used. When the link cannot be read, the bare name is returned, which resolves against the
// working directory.
std::string besideTheProgram(const std::string &name) {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return name;
    std::string exe(path, (size_t)n);
    return exe.substr(0, exe.rfind('/') + 1) + name;
}

// rfind(prefix, 0) can only match at position 0, so this is a starts-with test for either scheme.
bool webAddress(const std::string &url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

// What a combination of options cannot mean; empty when they make sense together.
std::string settingsProblem(const ServiceSettings &settings, const MatrixSettings &matrix, const DiscordSettings &discord) {
    // The checks run in order and the first problem found is the one returned. The caller prints
    // it and exits 2.
    const TwitchSettings &twitch = settings.twitch;
    for (const std::string &proxy : settings.trustedProxies)
        if (!ipAddress(proxy)) return "--trusted-proxy wants IP addresses, not \"" + proxy + "\"";
    // The id and the secret must be given together or not at all; the comparison of emptiness
    // catches either one alone.
    if (twitch.clientId.empty() != twitch.clientSecret.empty())
        return "a Twitch application needs both --twitch-client-id and --twitch-client-secret";
    for (const std::string &c : twitch.channels)
        if (!validChannelName(c)) return "\"" + c + "\" is not a Twitch channel name (lowercase letters, digits, _)";
    // An empty URL passes, so only URLs that were set, or have a default, are held to the scheme
    // test.
    for (const std::string *url : {&twitch.authUrl, &twitch.apiUrl, &twitch.redirectUrl})
        if (!url->empty() && !webAddress(*url)) return "\"" + *url + "\" is not an http:// or https:// address";
    if (twitch.chatAddress.rfind("ircs://", 0) != 0 && twitch.chatAddress.rfind("irc://", 0) != 0)
        return "--twitch-chat wants ircs://HOST:PORT";
    // Giving any one of the three Matrix options turns on the requirement that matrix.configured()
    // holds. Giving none leaves Matrix off without complaint.
    bool someMatrix = !matrix.homeserver.empty() || !matrix.room.empty() || !matrix.token.empty();
    if (someMatrix && !matrix.configured())
        return "a Matrix room needs --matrix-homeserver, --matrix-room and --matrix-token";
    if (!matrix.homeserver.empty() && !webAddress(matrix.homeserver)) return "--matrix-homeserver wants an https:// address";
    // A room id must start with '!' and contain a ':', as in "!abc:example.org". A room alias such
    // as "#room:server" fails the first test.
    if (!matrix.room.empty() && (matrix.room[0] != '!' || matrix.room.find(':') == std::string::npos))
        return "--matrix-room wants a room id such as !abc:example.org";
    for (const std::string &c : discord.channels)
        if (!validSnowflake(c)) return "\"" + c + "\" is not a Discord channel id (digits only)";
    if (!discord.channels.empty() && discord.token.empty())
        return "--discord-channel needs the bot's token in the environment variable MIBO_DISCORD_TOKEN";
    if (discord.gatewayUrl.rfind("wss://", 0) != 0) return "--discord-gateway wants a wss:// address";
    return "";
}

// Prints one line per account: id, platform, chatter, name and a blocked mark. It then adds the
// non-empty "from" values of the account's logins. A value is appended only when the text built so
// far does not already contain it after a space.
void printAccount(Store &store, const Account &a) {
    std::cout << a.id << "  " << a.platform << "  " << a.chatter << "  " << a.name << (a.blocked ? "  (blocked)" : "");
    std::string from;
    for (const TiedLogin &l : store.loginsOf(a.id))
        if (!l.asked.from.empty() && from.find(" " + l.asked.from) == std::string::npos) from += " " + l.asked.from;
    if (!from.empty()) std::cout << "  logged in from" << from;
    std::cout << std::endl;
}

// What the operator does from the command line goes in the moderation log as the browser's does.
void logStep(Store &store, const std::string &action, const std::string &target) {
    // The entry is stamped with the current time in seconds and with "command line" where a
    // browser's entry would name its own source.
    store.logModeration({0, (int64_t)time(nullptr), "command line", action, target, false});
}

enum class AccountStep { List, Block, MakeOperator };

// Names are not people: several accounts may go by one name, or by names that only look
// alike, so a block names an account by its id; a name leads there, asking when it is not one.
int moderateAccount(Store &store, AccountStep step, const std::string &name, int64_t id) {
    bool listOnly = step == AccountStep::List;
    if (listOnly || !id) {
        if (name.empty()) {
            // Only block or op can reach this, since list makes NAME required on the command line.
            std::cerr << "mibo-service: account " << (step == AccountStep::Block ? "block" : "op")
                      << " wants a NAME or --id" << std::endl;
            return 2;
        }
        std::vector<Account> alike = store.accountsLike(name);
        if (alike.empty()) {
            std::cout << "no account looks like " << name << std::endl;
            return 1;
        }
        // A single match for block or op is used without printing or asking; list prints even one.
        if (listOnly || alike.size() > 1)
            for (const Account &a : alike) printAccount(store, a);
        if (listOnly) return 0;
        if (alike.size() == 1) {
            id = alike[0].id;
        } else {
            std::cout << "Which id? " << std::flush;
            std::string answer;
            // When standard input is at its end, as when run from a script with no input, nothing
            // can be chosen and the command fails with 2 instead of guessing.
            if (!std::getline(std::cin, answer)) {
                std::cerr << "mibo-service: several accounts look like " << name << "; give --id" << std::endl;
                return 2;
            }
            // An answer that is not a number becomes 0. It must still be one of the listed ids to
            // pass, so a typo is refused rather than acted on.
            try {
                id = std::stoll(answer);
            } catch (const std::exception &) {
                id = 0;
            }
            bool listed = false;
            for (const Account &a : alike) listed = listed || a.id == id;
            if (!listed) {
                std::cerr << "mibo-service: " << answer << " is none of those ids" << std::endl;
                return 2;
            }
        }
    }
    if (step == AccountStep::MakeOperator) {
        // makeOperator's false covers both an unknown id and an account that already is one. Only
        // a real change is written to the moderation log.
        bool done = store.makeOperator(id);
        if (done) logStep(store, "make operator", std::to_string(id));
        std::cout << (done ? "account " + std::to_string(id) + " is an operator"
                           : "no such account (or an operator already): " + std::to_string(id))
                  << std::endl;
        return done ? 0 : 1;
    }
    // Block is what remains, since List returned above; it too logs only when something changed.
    bool done = store.blockAccount(id);
    if (done) logStep(store, "block account", std::to_string(id));
    std::cout << (done ? "blocked account " : "no such account (or blocked already): ") << id << std::endl;
    return done ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"mibo-service: logins, the shared chat and the live list for mibo companions"};
    // The database defaults to mibo-service.db next to the executable, so the service finds the
    // same file from any working directory.
    std::string listen = "127.0.0.1:8787", db = "sqlite:" + besideTheProgram("mibo-service.db");
    ServiceSettings settings;
    // This records whether --public-url was given, because its default is derived from --listen
    // only after parsing.
    bool publicGiven = false;
    app.add_option("--listen", listen, "HOST:PORT to serve on")->capture_default_str();
    app.add_option("--db", db, "sqlite:PATH")->capture_default_str();
    app.add_option_function<std::string>(
           "--public-url", [&](const std::string &url) { settings.publicUrl = url, publicGiven = true; },
           "the address people reach this service at, for the links it hands out (default: http://LISTEN)");
    app.add_option("--blog", settings.blogFile, "an RSS file to serve as /data/blog.xml")->check(CLI::ExistingFile);
    std::string guests = "on";
    app.add_option("--guests", guests, "whether people without a login may post on the web chat page")
        ->check(CLI::IsMember({"on", "off"}))
        ->capture_default_str();

    app.add_option("--trusted-proxy", settings.trustedProxies,
                   "addresses of reverse proxies in front of the service: from them, X-Forwarded-For names the client")
        ->delimiter(',');

    HttpLimits limits;
    app.add_option("--max-connections", limits.maxConnections, "connections open at once, from everyone")
        ->check(CLI::Range(1u, 1000000u))
        ->capture_default_str();
    // The option is kept so that count() can later tell an explicit value, even 32, from the
    // default.
    CLI::Option *perAddress = app.add_option("--max-connections-per-address", limits.maxConnectionsPerAddress,
                   "connections open at once from one address (an IPv6 /64 is one), 0 for no cap (default: 32; "
                   "with --trusted-proxy: 0, "
                   "as every client comes through the proxy)")
        ->check(CLI::Range(0u, 1000000u));
    app.add_option("--request-timeout", limits.requestSeconds,
                   "seconds a client has to send a whole request, headers and body; also the longest silence")
        ->check(CLI::Range(1u, 3600u))
        ->capture_default_str();
    app.add_option("--threads", limits.threads,
                   "threads that serve the connections (default: one per core, at least 2); requests that wait "
                   "on the database are handed to threads of their own")
        ->check(CLI::Range(1u, 256u));

    std::string logLevel = "info";
    app.add_option("--log-level", logLevel, "error, warn, info or debug (debug logs every request, never its query)")
        ->check(CLI::IsMember({"error", "warn", "info", "debug"}))
        ->capture_default_str();

    TwitchSettings &twitch = settings.twitch;
    MatrixSettings matrix;
    DiscordSettings discord;
    std::string caFile;
    app.add_option("--twitch-client-id", twitch.clientId, "a Twitch application's client id: logins become Twitch accounts");
    app.add_option("--twitch-client-secret", twitch.clientSecret, "its secret (better given in the environment)")
        ->envname("MIBO_TWITCH_CLIENT_SECRET");
    app.add_option("--twitch-redirect", twitch.redirectUrl,
                   "the redirect address registered with the application (default: PUBLIC/authorize/twitch/done)");
    app.add_option("--channels", twitch.channels, "Twitch channels to watch: their chat and when they are live")
        ->delimiter(',');
    app.add_option("--twitch-auth-url", twitch.authUrl, "Twitch's OAuth address")->capture_default_str();
    app.add_option("--twitch-api-url", twitch.apiUrl, "Twitch's Helix address")->capture_default_str();
    app.add_option("--twitch-chat", twitch.chatAddress, "Twitch's chat server")->capture_default_str();
    app.add_option("--twitch-live-every", twitch.livePollSeconds, "seconds between two looks at the live list")
        ->check(CLI::Range(1.0, 3600.0))
        ->capture_default_str();
    app.add_option("--matrix-homeserver", matrix.homeserver, "a Matrix homeserver whose room joins the chat");
    app.add_option("--matrix-room", matrix.room, "the room's id (!…:server)");
    app.add_option("--matrix-token", matrix.token, "an access token of an account in that room (better given in the environment)")
        ->envname("MIBO_MATRIX_TOKEN");
    app.add_option("--discord-channel", discord.channels,
                   "ids of Discord channels whose messages join the chat, read by the bot whose token is in "
                   "MIBO_DISCORD_TOKEN")
        ->delimiter(',');
    app.add_option("--discord-gateway", discord.gatewayUrl, "Discord's gateway")->capture_default_str();
    app.add_option("--ca-file", caFile, "certificates to trust beside the system's, for Twitch, Matrix and Discord")
        ->check(CLI::ExistingFile);

    // These variables are shared by the subcommands. Block, op and list all fill accountName and
    // accountId, and at most one of them is parsed per run.
    std::string channel, state, messageId, accountName, guestName, address, backupFile;
    int64_t accountId = 0;
    CLI::App *live = app.add_subcommand("live", "the channels shown as live")->require_subcommand(1);
    CLI::App *liveSet = live->add_subcommand("set", "mark a channel live or not");
    liveSet->add_option("NAME", channel, "channel name")->required();
    liveSet->add_option("STATE", state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    CLI::App *message = app.add_subcommand("message", "moderate messages")->require_subcommand(1);
    message->add_subcommand("delete", "remove a message from every chat reply")
        ->add_option("ID", messageId, "message identifier")->required();
    CLI::App *account = app.add_subcommand("account", "moderate accounts")->require_subcommand(1);
    CLI::App *accountList = account->add_subcommand("list", "the accounts whose name looks like NAME, with their ids");
    accountList->add_option("NAME", accountName, "display name")->required();
    CLI::App *accountBlock = account->add_subcommand("block", "refuse an account's posts and hide its messages");
    accountBlock->add_option("NAME", accountName, "display name: with several accounts alike, asks which");
    accountBlock->add_option("--id", accountId, "the account's id (see account list)");
    CLI::App *accountOp = account->add_subcommand("op", "make an account an operator: it moderates from the chat page");
    accountOp->add_option("NAME", accountName, "display name: with several accounts alike, asks which");
    accountOp->add_option("--id", accountId, "the account's id (see account list)");
    CLI::App *guest = app.add_subcommand("guest", "moderate guests of the web chat page")->require_subcommand(1);
    guest->add_subcommand("block", "refuse guest posts under a name, or one that looks like it, and hide them")
        ->add_option("NAME", guestName, "the name")->required();
    CLI::App *addressCommand = app.add_subcommand("address", "moderate by address")->require_subcommand(1);
    addressCommand->add_subcommand("block", "refuse posts and logins from an address (an IPv6 address: its /64)")
        ->add_option("ADDRESS", address, "IPv4 or IPv6 address")->required()->check([](const std::string &a) {
            return ipAddress(a) ? std::string() : "not an IP address";
        });
    CLI::App *backup = app.add_subcommand("backup", "copy the SQLite database, while the service runs, to FILE");
    backup->add_option("FILE", backupFile, "where the copy goes (replaced once the copy is whole)")->required();
    // On a parse error or --help, this macro returns from main with CLI11's exit code before
    // anything is opened.
    CLI11_PARSE(app, argc, argv);

    std::string host;
    int port = 0;
    if (!splitListen(listen, host, port)) {
        std::cerr << "mibo-service: --listen wants HOST:PORT, not \"" << listen << "\"" << std::endl;
        return 2;
    }
    if (!publicGiven) settings.publicUrl = "http://" + listen;
    // The links are made by appending "/authorize…": "https://mibo.example/" would give "//authorize".
    while (!settings.publicUrl.empty() && settings.publicUrl.back() == '/') settings.publicUrl.pop_back();
    settings.guests = guests == "on";
    setLogLevel(logLevel);
    // The redirect is built after the trailing slashes are trimmed, so it never holds
    // "//authorize".
    if (twitch.redirectUrl.empty()) twitch.redirectUrl = settings.publicUrl + "/authorize/twitch/done";
    twitch.caFile = matrix.caFile = discord.caFile = caFile;
    // Only from the environment: a command line is there for every process listing to read.
    if (const char *token = getenv("MIBO_DISCORD_TOKEN")) discord.token = token;
    // Lowercasing happens before settingsProblem, so a channel given as "Mibo" is validated and
    // watched as "mibo".
    for (std::string &c : twitch.channels)  // Twitch logins ignore case; people write them as shown
        for (char &ch : c) ch = (char)tolower((unsigned char)ch);
    if (std::string problem = settingsProblem(settings, matrix, discord); !problem.empty()) {
        std::cerr << "mibo-service: " << problem << std::endl;
        return 2;
    }

    // The store is opened before any subcommand, as each of them and the server work on it.
    // Failing to open exits 1 before anything else happens.
    std::unique_ptr<Store> store;
    try {
        store = openStore(db);
    } catch (const StoreError &e) {
        std::cerr << "mibo-service: " << e.what() << std::endl;
        return 1;
    }

    // Each subcommand returns from main. Falling through this block means none was given, and the
    // service starts serving. A StoreError from any of them exits 1.
    try {
        if (liveSet->parsed()) {
            store->setLive(channel, state == "on");
            std::cout << channel << " is " << (state == "on" ? "live" : "not live") << std::endl;
            return 0;
        }
        if (message->parsed()) {
            bool done = store->deleteMessage(messageId);
            if (done) logStep(*store, "delete message", messageId);
            std::cout << (done ? "deleted " : "no such message: ") << messageId << std::endl;
            return done ? 0 : 1;
        }
        // The first parsed subcommand among list and op decides the step; otherwise it is block,
        // the only one left.
        if (account->parsed())
            return moderateAccount(*store,
                                   accountList->parsed()  ? AccountStep::List
                                   : accountOp->parsed() ? AccountStep::MakeOperator
                                                         : AccountStep::Block,
                                   accountName, accountId);
        if (guest->parsed()) {
            // This exits 0 whether the name is newly blocked or was blocked already; only a new
            // block is logged.
            bool done = store->blockGuestName(guestName);
            if (done) logStep(*store, "block guest", guestName);
            std::cout << (done ? "blocked the guest name " : "blocked already: ") << guestName << std::endl;
            return 0;
        }
        if (backup->parsed()) {
            store->backUpTo(backupFile);
            std::cout << "backed up the database to " << backupFile << std::endl;
            return 0;
        }
        if (addressCommand->parsed()) {
            // The address is reduced by limitKey before it is stored, logged and printed, so all
            // three show the same key.
            bool done = store->blockAddress(limitKey(address));
            if (done) logStep(*store, "block address", limitKey(address));
            std::cout << (done ? "blocked " : "blocked already: ") << limitKey(address) << std::endl;
            return 0;
        }
    } catch (const StoreError &e) {
        std::cerr << "mibo-service: " << e.what() << std::endl;
        return 1;
    }

    // Every connection is a file: thousands of clients need more than the usual soft limit of
    // 1024, and a few files stay for the database, the bridges and the log.
    unsigned long files = raiseOpenFileLimit();
    // This leaves 64 descriptors for everything else: a hard limit of 1024 caps connections at
    // 960. A limit of 64 or less leaves the setting untouched, since the subtraction would wrap.
    if (files > 64 && limits.maxConnections > files - 64) limits.maxConnections = (unsigned)(files - 64);
    // Only when --max-connections-per-address was not given: behind a proxy, every client shares
    // the proxy's address, and a cap would count them all as one.
    if (!perAddress->count() && !settings.trustedProxies.empty()) limits.maxConnectionsPerAddress = 0;
    HttpServer server(limits);
    addRoutes(server, *store, settings);
    // The signals are taken by this thread alone, with sigwait below: the server's and the
    // bridges' threads, started after this, inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a chat server that hangs up is an error to handle, not the end
    // Before the first request: the Twitch login's handler uses libcurl.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string why;
    // start returns 0 on failure. The curl state set up above is released before exiting 1.
    if (!server.start(host, port, why)) {
        std::cerr << "mibo-service: cannot listen on " << listen << std::endl;
        curl_global_cleanup();
        return 1;
    }
    // The bridges start only once the server listens. A null pointer means that bridge is not
    // running, and the summary line below names only those that are.
    std::unique_ptr<Bridge> twitchBridge = startTwitchBridge(*store, twitch);
    std::unique_ptr<Bridge> matrixBridge = startMatrixBridge(*store, matrix);
    std::unique_ptr<Bridge> discordBridge = startDiscordBridge(*store, discord);
    // db.substr up to the first ':' prints the scheme, such as "sqlite", not the file's path.
    std::cout << "mibo-service: serving on http://" << listen << " with " << db.substr(0, db.find(':'))
              << (twitch.application() ? ", Twitch logins" : ", local logins")
              << (twitchBridge ? ", " + std::to_string(twitch.channels.size()) + " Twitch channel(s)" : "")
              << (matrixBridge ? ", a Matrix room" : "")
              << (discordBridge ? ", " + std::to_string(discord.channels.size()) + " Discord channel(s)" : "") << std::endl;
    int received = 0;
    // This blocks until SIGINT or SIGTERM. The signals were masked above, so only this wait
    // receives them.
    sigwait(&stopSignals, &received);
    // The server stops first, letting a running handler finish. Then each bridge is destroyed.
    // libcurl is cleaned up last, after everything that could use it is gone.
    server.stop();
    twitchBridge.reset();
    matrixBridge.reset();
    discordBridge.reset();
    curl_global_cleanup();
    return 0;
}
