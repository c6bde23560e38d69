/**********************************************************************************************
*   matrix: one Matrix room's messages in the chat, read with the client-server API's /sync long
*   poll and an access token. Lines carry their event id, so a restart or a second instance
*   never stores one twice; what the room said before the service first listened stays there.
**********************************************************************************************/
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge.h"
#include "store.h"

struct MatrixSettings {
    std::string homeserver;  // https://matrix.example.org
    std::string room;        // !id:example.org
    std::string token;
    std::string caFile;
    int longPollMs = 30000;
    bool configured() const { return !homeserver.empty() && !room.empty() && !token.empty(); }
};

struct MatrixLine {
    std::string eventId, sender, senderName, text;
};
// The room's text messages in a /sync reply, in order; senderName is empty when the reply does
// not say it.
std::vector<MatrixLine> matrixLinesFromSync(const nlohmann::json &sync, const std::string &room);

std::unique_ptr<Bridge> startMatrixBridge(Store &store, const MatrixSettings &settings);
