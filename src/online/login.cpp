/**********************************************************************************************
*   login: see login.h. Reply callbacks run on the HTTP worker; USER and the bubbles change on
*   the main thread, USER first, then the bubble that reads it.
**********************************************************************************************/
#include "online/login.h"

#include <nlohmann/json.hpp>

#include "companion/menu.h"
#include "core/globals.h"
#include "graphics/string.h"
#include "online/web.h"

using nlohmann::json;

namespace {

std::string checkUrl() { return service::login(str(CONFIG["login_id"])); }

// Logs a check's reply and reads its "status"; false when there is no reply or it cannot be
// read as a login answer (nothing is shown then).
bool readCheck(const std::string &label, const std::string &reply, json &out, bool &status) {
    if (reply.empty()) return false;
    logLine(label + reply);
    out = parseJson(reply);
    if (!out.is_object()) return false;
    auto it = out.find("status");
    if (it == out.end() || !it->is_boolean()) return false;
    status = it->get<bool>();
    return true;
}

json userOf(const json &reply) {
    auto it = reply.find("user");
    return it == reply.end() ? json(nullptr) : *it;
}

// The bubble for a login that cannot go on; a click on it closes it.
void showLoginError() {
    Element *bubble = spawn_menu({"An error has occured. Try logging in again."}, {0}, onChosen_noop);
    bubble->click = login_click_2;
}

void loggedIn(json user) {
    post_to_main([user] {
        USER = user;
        login_spawn_2();
    });
}

}  // namespace

void login_spawn() { fetch(checkUrl(), "GET", login_spawn_inner); }

void login_spawn_inner(std::string reply) {
    json parsed;
    bool status;
    if (!readCheck("login spawn result: ", reply, parsed, status)) return;
    if (status) {
        loggedIn(userOf(parsed));
        return;
    }
    auto url = parsed.find("url");
    // Only a real web address is opened; open() refuses anything else. Saying a page was
    // opened when none was would leave the user waiting for it.
    bool opened = url != parsed.end() && url->is_string() && open(url->get<std::string>());
    if (!opened) logLine("login: no page to authorize could be opened");
    post_to_main([opened] {
        if (opened) login_spawn_1();
        else showLoginError();
    });
}

Element *login_spawn_1() {
    Element *bubble = spawn_menu({"We've opened a webpage for you.", "Please authorize and click the speech bubble again."},
                                 {0, 40}, onChosen_noop);
    bubble->click = login_click_1;
    return bubble;
}

Element *login_spawn_2() {
    json name = USER.is_object() && USER.contains("twitch") && USER["twitch"].is_object() && USER["twitch"].contains("name")
                    ? USER["twitch"]["name"]
                    : json(nullptr);
    Element *bubble = spawn_menu({"Logged in as " + str(name) + "!"}, {0}, onChosen_noop);
    bubble->click = login_click_2;
    return bubble;
}

void login_click_1(Element *, Vector2, MouseButton) {
    menu_destroy();
    fetch(checkUrl(), "GET", login_click_1_inner);
}

void login_click_1_inner(std::string reply) {
    json parsed;
    bool status;
    if (!readCheck("login 1 result: ", reply, parsed, status)) return;
    if (status) {
        loggedIn(userOf(parsed));
        return;
    }
    post_to_main(showLoginError);
}

void login_click_2(Element *, Vector2, MouseButton) { menu_destroy(); }
