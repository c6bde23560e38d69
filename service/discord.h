/**********************************************************************************************
*   discord: the watched channels of a Discord server in the chat, read by a bot over the
*   gateway (a WebSocket over TLS, JSON). The bot only listens: it identifies, keeps the
*   heartbeat, resumes its session after a drop, and stores the members' lines with their
*   display names. A refused token or intents the bot may not have stop it for good, with a
*   line in the log, rather than knocking again and again.
**********************************************************************************************/
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bridge.h"
#include "store.h"

struct DiscordSettings {
    std::string token;  // the bot's: from MIBO_DISCORD_TOKEN, never logged
    std::string gatewayUrl = "wss://gateway.discord.gg/?v=10&encoding=json";
    std::vector<std::string> channels;  // channel ids whose messages join the chat
    std::string caFile;                 // trusted beside the system's certificates (tests' own)
    // The share of the first heartbeat interval waited before the first beat, in [0, 1];
    // below 0 a random one, as the gateway asks, so that bots restarted together spread out.
    double heartbeatJitter = -1;
    bool configured() const { return !token.empty() && !channels.empty(); }
};

// Whether a text is a Discord id (a snowflake: decimal digits, at most 20).
bool validSnowflake(const std::string &id);

// The gateway closes a connection that sends more than 120 frames a minute; this says when
// the next may go.
class GatewaySendBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t PER_MINUTE = 120;
    bool allows(Clock::time_point now);
    void spend(Clock::time_point now);

private:
    std::deque<Clock::time_point> sent;
};

std::unique_ptr<Bridge> startDiscordBridge(Store &store, const DiscordSettings &settings);
