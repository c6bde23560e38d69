/**********************************************************************************************
*   twitch: logging in with a Twitch account (the OAuth authorization-code flow and the Helix
*   users endpoint), the chat of the watched channels (IRC over TLS, anonymous and read-only)
*   and their live list (Helix streams, every minute). Every Twitch address is a setting, so
*   that tests can put fakes on loopback in their place.
**********************************************************************************************/
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "store.h"

struct TwitchSettings {
    std::string clientId, clientSecret;
    std::string redirectUrl;  // where Twitch sends the browser back: PUBLIC/authorize/twitch/done
    std::string authUrl = "https://id.twitch.tv/oauth2";
    std::string apiUrl = "https://api.twitch.tv/helix";
    std::string chatAddress = "ircs://irc.chat.twitch.tv:6697";  // ircs:// (TLS) or irc://
    std::vector<std::string> channels;  // watched: their chat becomes messages, their streams the live list
    std::string caFile;                 // trusted beside the system's certificates (tests' own)
    double livePollSeconds = 60;
    bool application() const { return !clientId.empty() && !clientSecret.empty(); }
};

struct TwitchUser {
    std::string id, login, displayName;
};

std::string twitchAuthorizeUrl(const TwitchSettings &settings, const std::string &state);
// The account an authorization code stands for; `why` says what went wrong otherwise.
std::optional<TwitchUser> twitchUserFromCode(const TwitchSettings &settings, const std::string &code, std::string &why);

// Whether a name is a Twitch channel's login (lowercase letters, digits and "_", 1 to 25).
bool validChannelName(const std::string &name);

struct IrcMessage {
    std::map<std::string, std::string> tags;  // values unescaped
    std::string prefix, command;
    std::vector<std::string> params;  // the trailing parameter last
};
std::optional<IrcMessage> parseIrcLine(const std::string &line);

// Starts the chat reader when channels are watched, and the live list when an application is
// configured too; nullptr when there is nothing to do.
std::unique_ptr<Bridge> startTwitchBridge(Store &store, const TwitchSettings &settings);
