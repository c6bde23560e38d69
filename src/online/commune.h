/**********************************************************************************************
*   commune: polling the shared chat for new messages (main thread, waiting on the worker for
*   each reply), and the Commune entry in which a logged-in user posts a line.
**********************************************************************************************/
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/element.h"

extern std::vector<std::string> chat_to_spawn;        // display lines waiting for bubbles
extern std::map<std::string, std::string> ID_TO_NAME;  // chatter id text -> display name

bool poll_chat();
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
