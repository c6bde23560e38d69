// What the bridges read from Twitch's chat and from a Matrix sync, and how they wait between tries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge.h"
#include "matrix.h"
#include "text.h"
#include "twitch.h"

using nlohmann::json;

TEST(Irc, AChatLineWithTagsPrefixAndTrailingText) {
    // Tags come before the prefix. display-name holds the escape \s, and emotes has an empty
    // value.
    std::optional<IrcMessage> m = parseIrcLine(
        "@badge-info=;display-name=Ada\\sL;id=b34c-1;user-id=4242;emotes= :ada!ada@ada.tmi.twitch.tv PRIVMSG #velmarox :hi :) there\r\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->command, "PRIVMSG");
    EXPECT_EQ(m->prefix, "ada!ada@ada.tmi.twitch.tv");
    // The trailing parameter after " :" keeps its spaces and its own " :)".
    EXPECT_EQ(m->params, (std::vector<std::string>{"#velmarox", "hi :) there"}));
    // Following IRCv3 tag escaping, \s becomes a space.
    EXPECT_EQ(m->tags["display-name"], "Ada L") << "tag values are unescaped";
    EXPECT_EQ(m->tags["user-id"], "4242");
    EXPECT_EQ(m->tags["emotes"], "");
}

TEST(Irc, EveryShapeOfLine) {
    struct Case {
        const char *line, *command;
        std::vector<std::string> params;
    };
    const std::vector<Case> cases = {
        {"PING :tmi.twitch.tv", "PING", {"tmi.twitch.tv"}},
        {":tmi.twitch.tv 001 justinfan1 :Welcome, GLHF!", "001", {"justinfan1", "Welcome, GLHF!"}},
        {":tmi.twitch.tv RECONNECT", "RECONNECT", {}},
        {"@msg-id=x :tmi.twitch.tv NOTICE * :Login unsuccessful", "NOTICE", {"*", "Login unsuccessful"}},
        {":a!a@a JOIN #one", "JOIN", {"#one"}},
        {":a!a@a PRIVMSG #one ::starts with a colon", "PRIVMSG", {"#one", ":starts with a colon"}},
    };
    for (const Case &c : cases) {
        std::optional<IrcMessage> m = parseIrcLine(c.line);
        ASSERT_TRUE(m) << c.line;
        EXPECT_EQ(m->command, c.command) << c.line;
        EXPECT_EQ(m->params, c.params) << c.line;
    }
    // Lines with no command (empty, a bare CRLF, tags only, prefix only) give nullopt.
    for (const char *nothing : {"", "\r\n", "@a=b", ":prefix.only"}) EXPECT_FALSE(parseIrcLine(nothing)) << nothing;
    EXPECT_EQ(parseIrcLine("@k=a\\:b\\\\c\\ :x PRIVMSG #c :t")->tags["k"], "a;b\\c") << "escapes, and a lone backslash dropped";
}

TEST(Twitch, ChannelNamesAreTwitchLogins) {
    for (const char *good : {"velmarox", "a_b_9", "x"}) EXPECT_TRUE(validChannelName(good)) << good;
    // "x" is accepted but the 26-letter name is refused, so names have a length bound below 26.
    // Uppercase, '#', spaces and commas are also refused.
    for (const char *bad : {"", "Velmarox", "#chan", "a b", "a,b", "abcdefghijklmnopqrstuvwxyz"})
        EXPECT_FALSE(validChannelName(bad)) << bad;
}

TEST(Twitch, TheAuthorizeAddressCarriesTheStateAndRedirect) {
    TwitchSettings s;
    s.clientId = "app id";
    s.redirectUrl = "https://chat.example/authorize/twitch/done";
    std::string url = twitchAuthorizeUrl(s, "abc123");
    // rfind with position 0 tests that the URL starts with the authorize endpoint.
    EXPECT_EQ(url.rfind("https://id.twitch.tv/oauth2/authorize?", 0), 0u) << url;
    // Values are percent-encoded: the space as %20, ':' as %3A and '/' as %2F.
    for (const char *part : {"response_type=code", "client_id=app%20id", "state=abc123", "force_verify=true",
                             "redirect_uri=https%3A%2F%2Fchat.example%2Fauthorize%2Ftwitch%2Fdone"})
        EXPECT_NE(url.find(part), std::string::npos) << part << " in " << url;
}

TEST(Matrix, TheRoomsTextMessagesWithTheNamesTheSyncCarries) {
    json sync = json::parse(R"({
      "next_batch": "s2",
      "rooms": {"join": {
        "!room:hs": {
          "state": {"events": [
            {"type": "m.room.member", "state_key": "@ada:hs", "content": {"displayname": "Ade\u0300le", "membership": "join"}}]},
          "timeline": {"events": [
            {"type": "m.room.message", "event_id": "$1", "sender": "@ada:hs", "content": {"msgtype": "m.text", "body": "hello"}},
            {"type": "m.room.message", "event_id": "$2", "sender": "@bob:hs", "content": {"msgtype": "m.image", "body": "cat.png"}},
            {"type": "m.reaction", "event_id": "$3", "sender": "@bob:hs", "content": {}},
            {"type": "m.room.message", "event_id": "$4", "sender": "@bob:hs", "content": {"msgtype": "m.text", "body": "   "}},
            {"type": "m.room.message", "event_id": "$5", "sender": "@bob:hs", "content": {"msgtype": "m.emote", "body": "waves"}},
            {"type": "m.room.message", "sender": "@bob:hs", "content": {"msgtype": "m.text", "body": "no id"}},
            {"type": "m.room.message", "event_id": "$6", "sender": "@bob:hs", "content": {"msgtype": "m.text", "body": 5}},
            {"type": "m.room.message", "event_id": "$7", "sender": "@bob:hs", "content": {"msgtype": "m.text", "body": "\u200b\u3000"}},
            {"type": "m.room.message", "event_id": "$8", "sender": "@bob:hs", "content": {"msgtype": "m.text", "body": "LONG"}}
          ]}
        },
        "!other:hs": {"timeline": {"events": [
            {"type": "m.room.message", "event_id": "$9", "sender": "@eve:hs", "content": {"msgtype": "m.text", "body": "elsewhere"}}]}}
      }}})");
    // é is one code point in two bytes. With 600 x after it, the body runs to 601 code points.
    std::string long_ = "\u00e9";
    for (int i = 0; i < 600; i++) long_ += "x";
    // The ninth timeline event, $8, gets this long body.
    sync["rooms"]["join"]["!room:hs"]["timeline"]["events"][8]["content"]["body"] = long_;
    std::vector<MatrixLine> lines = matrixLinesFromSync(sync, "!room:hs");
    // Of the nine events in "!room:hs", only $1, $5 (an emote) and $8 are kept. The image, the
    // reaction, the blank and invisible bodies, the event without an id and the numeric body are
    // dropped, along with "!other:hs".
    ASSERT_EQ(lines.size(), 3u) << "an invisible line is left out";
    EXPECT_EQ(lines[0].eventId, "$1");
    // The decomposed "e" plus combining grave from the member event comes out as the single code
    // point è.
    EXPECT_EQ(lines[0].senderName, "Ad\u00e8le") << "names are kept composed";
    EXPECT_EQ(lines[0].text, "hello");
    EXPECT_EQ(lines[1].eventId, "$5");
    // No member event names @bob, so the name stays empty.
    EXPECT_EQ(lines[1].senderName, "") << "a sender the reply does not name";
    // The text is cut to 500 code points: é, 498 x and a closing ellipsis.
    EXPECT_EQ(codePoints(lines[2].text), 500u) << "no longer than a post may be";
    EXPECT_EQ(lines[2].text.substr(0, 4), "\u00e9xx");
    // The last four bytes are one x followed by the three-byte ellipsis.
    EXPECT_EQ(lines[2].text.substr(lines[2].text.size() - 4), "x\u2026");
    // A sync with no rooms, and a JSON value that is not an object, both give no lines.
    EXPECT_TRUE(matrixLinesFromSync(json::parse(R"({"next_batch":"s3"})"), "!room:hs").empty());
    EXPECT_TRUE(matrixLinesFromSync(json::parse("[1,2]"), "!room:hs").empty());
}

TEST(Bridge, ThePauseAfterFailuresGrowsToAMinute) {
    // The pause doubles from 1 s, 2^(failures-1). Six failures give 32 s; seven would give 64,
    // capped at 60.
    const std::vector<std::pair<int, double>> cases = {{1, 1}, {2, 2}, {3, 4}, {6, 32}, {7, 60}, {50, 60}};
    for (auto [failures, seconds] : cases) EXPECT_EQ(backOff(failures), seconds) << failures;
}
