/**********************************************************************************************
*   mibo-service: the companion web service. `mibo-service` serves; its subcommands act on the
*   same database (also while it serves), for the operator: live channels, moderation.
**********************************************************************************************/
#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <httplib.h>

#include "routes.h"
#include "store.h"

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
    app.add_option("--blog", settings.blogFile, "an RSS file to serve as /data/blog.xml");
    std::string guests = "on";
    app.add_option("--guests", guests, "whether people without a login may post on the web chat page")
        ->check(CLI::IsMember({"on", "off"}))
        ->capture_default_str();

    std::string channel, state, messageId, accountName;
    CLI::App *live = app.add_subcommand("live", "the channels shown as live")->require_subcommand(1);
    CLI::App *liveSet = live->add_subcommand("set", "mark a channel live or not");
    liveSet->add_option("NAME", channel, "channel name")->required();
    liveSet->add_option("STATE", state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    CLI::App *message = app.add_subcommand("message", "moderate messages")->require_subcommand(1);
    message->add_subcommand("delete", "remove a message from every chat reply")
        ->add_option("ID", messageId, "message identifier")->required();
    CLI::App *account = app.add_subcommand("account", "moderate accounts")->require_subcommand(1);
    account->add_subcommand("block", "refuse an account's posts and hide its messages")
        ->add_option("NAME", accountName, "display name")->required();
    CLI11_PARSE(app, argc, argv);

    std::string host;
    int port = 0;
    if (!splitListen(listen, host, port)) {
        std::cerr << "mibo-service: --listen wants HOST:PORT, not \"" << listen << "\"" << std::endl;
        return 2;
    }
    if (!publicGiven) settings.publicUrl = "http://" + listen;
    settings.guests = guests == "on";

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
        if (account->parsed()) {
            bool done = store->blockAccount(accountName);
            std::cout << (done ? "blocked " : "no such account (or blocked already): ") << accountName << std::endl;
            return done ? 0 : 1;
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
        std::cerr << "mibo-service: " << req.method << " " << req.path << " failed: " << why << std::endl;
        res.status = 500;
        res.set_content("the service failed\n", "text/plain");
    });
    if (!server.bind_to_port(host, port)) {
        std::cerr << "mibo-service: cannot listen on " << listen << std::endl;
        return 1;
    }
    running = &server;
    std::signal(SIGINT, stop);
    std::signal(SIGTERM, stop);
    std::cout << "mibo-service: serving on http://" << listen << " with " << db.substr(0, db.find(':')) << std::endl;
    server.listen_after_bind();
    running = nullptr;
    return 0;
}
