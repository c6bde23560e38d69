/**********************************************************************************************
*   mibo-service: the companion web service. `mibo-service` serves; its subcommands act on the
*   same database (also while it serves), for the operator: live channels, moderation.
**********************************************************************************************/
#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <curl/curl.h>
#include <httplib.h>

#include "rate_limit.h"
#include "log.h"
#include "matrix.h"
#include "routes.h"
#include "store.h"
#include "twitch.h"

namespace {

httplib::Server *running = nullptr;

void stop(int) {
    if (running) running->stop();
}

bool splitListen(const std::string &listen, std::string &host, int &port) {
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = listen.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    try {
        size_t used = 0;
        port = std::stoi(listen.substr(colon + 1), &used);
        return used == listen.size() - colon - 1 && port > 0 && port < 65536;
    } catch (const std::exception &) {
        return false;
    }
}

std::string besideTheProgram(const std::string &name) {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return name;
    std::string exe(path, (size_t)n);
    return exe.substr(0, exe.rfind('/') + 1) + name;
}

bool webAddress(const std::string &url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

// What a combination of options cannot mean; empty when they make sense together.
std::string settingsProblem(const ServiceSettings &settings, const MatrixSettings &matrix) {
    const TwitchSettings &twitch = settings.twitch;
    for (const std::string &proxy : settings.trustedProxies)
        if (!ipAddress(proxy)) return "--trusted-proxy wants IP addresses, not \"" + proxy + "\"";
    if (twitch.clientId.empty() != twitch.clientSecret.empty())
        return "a Twitch application needs both --twitch-client-id and --twitch-client-secret";
    for (const std::string &c : twitch.channels)
        if (!validChannelName(c)) return "\"" + c + "\" is not a Twitch channel name (lowercase letters, digits, _)";
    for (const std::string *url : {&twitch.authUrl, &twitch.apiUrl, &twitch.redirectUrl})
        if (!url->empty() && !webAddress(*url)) return "\"" + *url + "\" is not an http:// or https:// address";
    if (twitch.chatAddress.rfind("ircs://", 0) != 0 && twitch.chatAddress.rfind("irc://", 0) != 0)
        return "--twitch-chat wants ircs://HOST:PORT";
    bool someMatrix = !matrix.homeserver.empty() || !matrix.room.empty() || !matrix.token.empty();
    if (someMatrix && !matrix.configured())
        return "a Matrix room needs --matrix-homeserver, --matrix-room and --matrix-token";
    if (!matrix.homeserver.empty() && !webAddress(matrix.homeserver)) return "--matrix-homeserver wants an https:// address";
    if (!matrix.room.empty() && (matrix.room[0] != '!' || matrix.room.find(':') == std::string::npos))
        return "--matrix-room wants a room id such as !abc:example.org";
    return "";
}

void printAccount(Store &store, const Account &a) {
    std::cout << a.id << "  " << a.platform << "  " << a.chatter << "  " << a.name << (a.blocked ? "  (blocked)" : "");
    std::string from;
    for (const TiedLogin &l : store.loginsOf(a.id))
        if (!l.asked.from.empty() && from.find(" " + l.asked.from) == std::string::npos) from += " " + l.asked.from;
    if (!from.empty()) std::cout << "  logged in from" << from;
    std::cout << std::endl;
}

// Names are not people: several accounts may go by one name, or by names that only look
// alike, so a block names an account by its id; a name leads there, asking when it is not one.
int moderateAccount(Store &store, bool listOnly, const std::string &name, int64_t id) {
    if (listOnly || !id) {
        if (name.empty()) {
            std::cerr << "mibo-service: account block wants a NAME or --id" << std::endl;
            return 2;
        }
        std::vector<Account> alike = store.accountsLike(name);
        if (alike.empty()) {
            std::cout << "no account looks like " << name << std::endl;
            return 1;
        }
        if (listOnly || alike.size() > 1)
            for (const Account &a : alike) printAccount(store, a);
        if (listOnly) return 0;
        if (alike.size() == 1) {
            id = alike[0].id;
        } else {
            std::cout << "Which id? " << std::flush;
            std::string answer;
            if (!std::getline(std::cin, answer)) {
                std::cerr << "mibo-service: several accounts look like " << name << "; give --id" << std::endl;
                return 2;
            }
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
    bool done = store.blockAccount(id);
    std::cout << (done ? "blocked account " : "no such account (or blocked already): ") << id << std::endl;
    return done ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"mibo-service: logins, the shared chat and the live list for mibo companions"};
    std::string listen = "127.0.0.1:8787", db = "sqlite:" + besideTheProgram("mibo-service.db");
    ServiceSettings settings;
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

    std::string logLevel = "info";
    app.add_option("--log-level", logLevel, "error, warn, info or debug (debug logs every request, never its query)")
        ->check(CLI::IsMember({"error", "warn", "info", "debug"}))
        ->capture_default_str();

    TwitchSettings &twitch = settings.twitch;
    MatrixSettings matrix;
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
    app.add_option("--ca-file", caFile, "certificates to trust beside the system's, for Twitch and Matrix")
        ->check(CLI::ExistingFile);

    std::string channel, state, messageId, accountName, guestName, address;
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
    CLI::App *guest = app.add_subcommand("guest", "moderate guests of the web chat page")->require_subcommand(1);
    guest->add_subcommand("block", "refuse guest posts under a name, or one that looks like it, and hide them")
        ->add_option("NAME", guestName, "the name")->required();
    CLI::App *addressCommand = app.add_subcommand("address", "moderate by address")->require_subcommand(1);
    addressCommand->add_subcommand("block", "refuse posts and logins from an address (an IPv6 address: its /64)")
        ->add_option("ADDRESS", address, "IPv4 or IPv6 address")->required()->check([](const std::string &a) {
            return ipAddress(a) ? std::string() : "not an IP address";
        });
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
    if (twitch.redirectUrl.empty()) twitch.redirectUrl = settings.publicUrl + "/authorize/twitch/done";
    twitch.caFile = matrix.caFile = caFile;
    for (std::string &c : twitch.channels)  // Twitch logins ignore case; people write them as shown
        for (char &ch : c) ch = (char)tolower((unsigned char)ch);
    if (std::string problem = settingsProblem(settings, matrix); !problem.empty()) {
        std::cerr << "mibo-service: " << problem << std::endl;
        return 2;
    }

    std::unique_ptr<Store> store;
    try {
        store = openStore(db);
    } catch (const StoreError &e) {
        std::cerr << "mibo-service: " << e.what() << std::endl;
        return 1;
    }

    try {
        if (liveSet->parsed()) {
            store->setLive(channel, state == "on");
            std::cout << channel << " is " << (state == "on" ? "live" : "not live") << std::endl;
            return 0;
        }
        if (message->parsed()) {
            bool done = store->deleteMessage(messageId);
            std::cout << (done ? "deleted " : "no such message: ") << messageId << std::endl;
            return done ? 0 : 1;
        }
        if (account->parsed()) return moderateAccount(*store, accountList->parsed(), accountName, accountId);
        if (guest->parsed()) {
            bool done = store->blockGuestName(guestName);
            std::cout << (done ? "blocked the guest name " : "blocked already: ") << guestName << std::endl;
            return 0;
        }
        if (addressCommand->parsed()) {
            bool done = store->blockAddress(limitKey(address));
            std::cout << (done ? "blocked " : "blocked already: ") << limitKey(address) << std::endl;
            return 0;
        }
    } catch (const StoreError &e) {
        std::cerr << "mibo-service: " << e.what() << std::endl;
        return 1;
    }

    httplib::Server server;
    server.set_payload_max_length(64 * 1024);
    // Each connection holds one of the pool's threads while it lives: a slow or idle client
    // must give its thread back soon.
    server.set_read_timeout(5, 0);
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Headers and body go out in separate writes; without this a kept-alive client waits
    // for the delayed acknowledgement (about 40 ms) on every request.
    server.set_tcp_nodelay(true);
    allowQuickRestart(server);
    addRoutes(server, *store, settings);
    // A database failure answers 500 and is logged without the request's query (it may hold a login id).
    server.set_exception_handler([](const httplib::Request &req, httplib::Response &res, std::exception_ptr ep) {
        std::string why = "unknown error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            why = e.what();
        } catch (...) {
        }
        logLine(LogLevel::Error, req.method + " " + req.path + " failed: " + why);
        res.status = 500;
        res.set_content("the service failed\n", "text/plain");
    });
    if (!server.bind_to_port(host, port)) {
        std::cerr << "mibo-service: cannot listen on " << listen << std::endl;
        return 1;
    }
    if (logging(LogLevel::Debug))
        server.set_logger([](const httplib::Request &req, const httplib::Response &res) {
            logLine(LogLevel::Debug, req.method + " " + req.path + " " + std::to_string(res.status));
        });
    running = &server;
    std::signal(SIGINT, stop);
    std::signal(SIGTERM, stop);
    std::signal(SIGPIPE, SIG_IGN);  // a chat server that hangs up is an error to handle, not the end
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::unique_ptr<Bridge> twitchBridge = startTwitchBridge(*store, twitch);
    std::unique_ptr<Bridge> matrixBridge = startMatrixBridge(*store, matrix);
    std::cout << "mibo-service: serving on http://" << listen << " with " << db.substr(0, db.find(':'))
              << (twitch.application() ? ", Twitch logins" : ", local logins")
              << (twitchBridge ? ", " + std::to_string(twitch.channels.size()) + " Twitch channel(s)" : "")
              << (matrixBridge ? ", a Matrix room" : "") << std::endl;
    server.listen_after_bind();
    running = nullptr;
    twitchBridge.reset();
    matrixBridge.reset();
    curl_global_cleanup();
    return 0;
}
