/**********************************************************************************************
*   commune: polling the shared chat for new messages, and the Commune entry in which a
*   logged-in user posts a line.
**********************************************************************************************/
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/element.h"

extern std::vector<std::string> chat_to_spawn;        // display lines waiting for bubbles, newest first
// At most what one poll shows wait: a poll's lines go before those still waiting.
constexpr size_t CHAT_LINES_WAITING = 8;
extern std::map<std::string, std::string> ID_TO_NAME;  // chatter id text -> display name

// One poll, waited for: true when it queued lines to show (chat_to_spawn).
bool poll_chat();
// The same poll without waiting: it runs on a thread of its own and `done` runs on the main
// thread (online_drain) once its lines are queued. False, and nothing started, while a poll
// runs: there is at most one at a time.
bool poll_chat_start(std::function<void(bool found)> done);
// At exit: ends a running poll's wait and its thread; a poll ending now shows nothing.
void poll_chat_stop();
// Where a poll's replies come from: the service (through the worker, waiting for each) unless
// a source is set; fuzzing and tests answer from a script instead. Null: the service again.
typedef std::string (*ChatReplySource)(const std::string &url);
void chat_setReplySource(ChatReplySource source);
std::string to_chat(const nlohmann::json &record);
std::string to_chatter(const nlohmann::json &record);
void fulfill_promise(std::string reply);  // worker
void reset_promise();

Element *commune_spawn();
void commune_update(Element *entry, float dt, double time);
void commune_update_entered(std::string reply);  // worker
