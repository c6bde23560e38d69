/**********************************************************************************************
*   web: HTTP requests on an on-demand worker thread, the companion web service's addresses,
*   percent-encoding, opening pages in the browser, and the hand-over of reply effects to
*   the main thread.
*
*   Threads: fetch may be called from any thread; the worker performs requests one at a time
*   in call order and runs each reply callback on itself. A callback never touches elements,
*   menus, USER or CONFIG: it posts that work with post_to_main, and the frame loop runs it
*   (online_drain) once per frame, in the order it was posted.
**********************************************************************************************/
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

typedef void (*ReplyCallback)(std::string body);

// Queues a request. The callback runs with the body (empty on transport failure) unless the
// HTTP status lies outside 200-299; then noReply runs instead, when given. False when nothing
// was queued (offline, or the program is closing): then neither ever runs.
bool fetch(std::string url, std::string method, ReplyCallback callback, void (*noReply)() = nullptr);
std::string url_encode(const std::string &text);
// Opens an http or https address with xdg-open (no shell, not waited for: a browser may stay
// in the foreground for hours); refuses others. True when xdg-open was started.
bool open(std::string url);
// The address as log lines show it: the login id (the "id" query value) masked.
std::string loggedUrl(const std::string &url);

// One line on standard output, whole and flushed, whichever thread writes it.
void logLine(const std::string &line);

void post_to_main(std::function<void()> step);
void online_drain();     // main thread, once per frame
// Readable (poll) from the moment a step is posted until online_drain runs it: a frame loop
// that waits for news wakes for replies this way. -1 when the system gave no descriptor.
int online_wakeFd();
// Drops the requests not yet started and waits up to `seconds` for the worker to end.
// Returns false if a transfer is still running (the HTTP library must then stay up).
bool online_shutdown(double seconds);

// The companion web service's requests, built in one place. Values taken from replies are
// percent-encoded; the login id is our own and goes in as it is.
namespace service {
// The service's base address: config.json's "service_url" when it holds an http:// or https://
// address (a packaged companion cannot be rebuilt for each community), else the built-in one.
// Set once from the configuration, before any request is made; returns the address in use.
std::string configure(const nlohmann::json &config);
std::string login(const std::string &loginId);
std::string chat(int count);
std::string user(const std::string &platform, const std::string &id);
std::string post(const std::string &loginId, const std::string &content);
std::string kessacircle();
std::string blog();
}  // namespace service
