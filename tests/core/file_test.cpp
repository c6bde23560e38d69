// The executable's folder, file access and config.json.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <chrono>
#include <csignal>
#include <random>
#include <regex>
#include <thread>
#include <set>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/file.h"
#include "core/globals.h"

namespace {

// Each test works in its own new folder under /tmp, which becomes cwd so every file call reads and
// writes there. CONFIG is emptied and the C generator reseeded so tests do not see each other's
// state.
class FileTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char pattern[] = "/tmp/mibo-file-XXXXXX";
        dir = std::string(mkdtemp(pattern)) + "/";
        cwd = dir;
        CONFIG = nullptr;
        srand(1);
    }
    // Deletes the test folder with everything left in it.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    // put writes a file in the test folder; get reads a whole file back, giving no text when the
    // file cannot be opened.
    void put(const std::string &name, const std::string &text) { std::ofstream(dir + name) << text; }
    std::string get(const std::string &name) {
        std::ifstream in(dir + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string &name) { return access((dir + name).c_str(), F_OK) == 0; }
    // loadConfig prints its result to standard output; capturing it lets tests check what is
    // logged.
    std::string load() {
        testing::internal::CaptureStdout();
        loadConfig();
        return testing::internal::GetCapturedStdout();
    }
};

// Shape of a login id: three runs of decimal digits joined by colons.
const std::regex LOGIN_ID("[0-9]+:[0-9]+:[0-9]+");

// getCWD replaces cwd with the running executable's folder, ending in a slash. It is compared with
// the target of /proc/self/exe, cut after its last slash.
TEST_F(FileTest, CwdIsTheExecutablesFolderWithASlash) {
    getCWD();
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string path(exe, (size_t)n);
    EXPECT_EQ(cwd, path.substr(0, path.rfind('/') + 1));
}

// read skips leading whitespace and returns the text only up to the next whitespace.
TEST_F(FileTest, ReadReturnsTheFirstWord) {
    put("two", "  {\"a\":1} other");
    EXPECT_EQ(read("two"), "{\"a\":1}");
    EXPECT_EQ(read("missing"), "");
}

// Without config.json, nothing is printed after the label. A fresh id is made and the file is
// written at once, as compact JSON with no spaces.
TEST_F(FileTest, FirstStartCreatesALoginIdAndSavesAtOnce) {
    std::string out = load();
    EXPECT_EQ(out, "config result: \n");
    ASSERT_TRUE(exists("config.json"));
    nlohmann::json saved = nlohmann::json::parse(get("config.json"));
    ASSERT_TRUE(saved["login_id"].is_string());
    EXPECT_TRUE(std::regex_match(saved["login_id"].get<std::string>(), LOGIN_ID));
    EXPECT_EQ(get("config.json").find(' '), std::string::npos) << "compact";
}

// Twenty loads with the same seed must yield twenty different ids.
TEST_F(FileTest, LoginIdsComeFromTheKernelNotTheSeededGenerator) {
    // The same seed (the start time) must not give the same id: it is the only credential.
    std::set<std::string> ids;
    for (int i = 0; i < 20; i++) {
        std::remove((dir + "config.json").c_str());
        srand(7);
        load();
        std::string id = CONFIG["login_id"];
        ASSERT_TRUE(std::regex_match(id, LOGIN_ID)) << id;
        // Three 64-bit parts: all three together hold at least 128 bits.
        std::smatch parts;
        std::regex_match(id, parts, std::regex("([0-9]+):([0-9]+):([0-9]+)"));
        // A 64-bit unsigned value has at most 20 decimal digits, so each part must fit in that
        // length.
        for (int k = 1; k <= 3; k++) EXPECT_LE(parts[k].length(), 20) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 20u);
}

// Under umask 022 a new file would usually get mode 0644, but the configuration is expected at
// 0600. A mode set later, 0640 here, must survive a save that replaces the file.
TEST_F(FileTest, TheConfigurationIsPrivateAndKeepsAModeGivenToIt) {
    umask(022);
    load();
    struct stat st;
    ASSERT_EQ(stat((dir + "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds the login id";
    chmod((dir + "config.json").c_str(), 0640);
    CONFIG["last_chat"] = "changed";
    ASSERT_TRUE(saveConfig());
    ASSERT_EQ(stat((dir + "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "a save replaces the file but keeps its mode";
}

// A file that exists but cannot be read holds what it holds: running on must not replace it.
TEST_F(FileTest, AnUnreadableConfigurationIsNeverOverwritten) {
    put("config.json", "{\"login_id\":\"1:2:3\"}");
    // The folder is opened to everyone so the other user can still create files in it; a refused
    // save then comes from the program, not from the folder.
    chmod(dir.c_str(), 0777);
    chmod((dir + "config.json").c_str(), 0600);
    // Permissions do not stop root: read it as another user then, in a child process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code: 0 only if it logged the unreadable file, made a
    // fresh id in memory and refused to save.
    if (child == 0) {
        // Exit code 3 marks a failed switch of user, which the parent also counts as a failure.
        if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
        // Without root, clearing every permission bit makes the file unreadable even to its owner.
        if (geteuid() != 0) chmod((dir + "config.json").c_str(), 0);
        std::string out = load();
        bool said = out.find("config.json cannot be read") != std::string::npos;
        bool inMemory = CONFIG["login_id"].is_string() && CONFIG["login_id"] != "1:2:3";
        CONFIG["last_chat"] = "new";
        bool refused = !saveConfig();
        _exit(said && inMemory && refused ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Restores the mode so get can read the file back for the checks below.
    chmod((dir + "config.json").c_str(), 0600);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "said so, ran with defaults, refused to save";
    EXPECT_EQ(get("config.json"), "{\"login_id\":\"1:2:3\"}");
    EXPECT_FALSE(exists("config.json.broken"));
}

// Each usable file keeps its last_chat. An existing string id is kept, while a null one is
// replaced with a new one.
TEST_F(FileTest, ExistingConfigurations) {
    struct Case {
        const char *why;
        const char *file;
        bool keepsId;
    };
    const Case cases[] = {
        {"an existing id stays", "{\"login_id\":\"1:2:3\",\"last_chat\":\"x\"}", true},
        {"a pretty-printed file still loads", "{\n  \"login_id\": \"1:2:3\",\n  \"last_chat\": \"x\"\n}\n", true},
        {"a null id is replaced", "{\"login_id\":null,\"last_chat\":\"x\"}", false},
    };
    for (const Case &c : cases) {
        put("config.json", c.file);
        std::string out = load();
        std::string shown = c.file;
        // The log shows the file's text as given, with the id replaced by "<hidden>"; the null
        // case has no id to hide.
        if (c.keepsId) shown.replace(shown.find("1:2:3"), 5, "<hidden>");
        EXPECT_EQ(out, "config result: " + shown + "\n") << c.why << ": the login id never shows in the log";
        EXPECT_EQ(CONFIG["last_chat"], "x") << c.why;
        if (c.keepsId) EXPECT_EQ(CONFIG["login_id"], "1:2:3") << c.why;
        else EXPECT_TRUE(std::regex_match(CONFIG["login_id"].get<std::string>(), LOGIN_ID)) << c.why;
        EXPECT_TRUE(saveConfig());
        // Saving and reading back gives the same JSON as CONFIG.
        EXPECT_EQ(nlohmann::json::parse(get("config.json")), CONFIG) << c.why;
    }
}

// A truncated object and a JSON array are both unusable. Each is renamed aside, the first to
// config.json.broken and the next to config.json.broken.1, and a new object is written in its
// place.
TEST_F(FileTest, UnusableFilesAreKeptAsideNeverOverwritten) {
    const char *broken[] = {"{\"login_id\": \"1:2", "[1,2,3]"};
    put("config.json", broken[0]);
    std::string out = load();
    EXPECT_NE(out.find("kept it as config.json.broken"), std::string::npos) << out;
    EXPECT_EQ(get("config.json.broken"), broken[0]);
    EXPECT_TRUE(nlohmann::json::parse(get("config.json")).is_object());

    put("config.json", broken[1]);
    load();
    EXPECT_EQ(get("config.json.broken"), broken[0]) << "the first kept file is untouched";
    EXPECT_EQ(get("config.json.broken.1"), broken[1]);
    EXPECT_TRUE(CONFIG["login_id"].is_string());
}

// The save writes through config.json.tmp.<pid>, so a folder under that name makes it fail, and
// the old file must stay byte for byte.
TEST_F(FileTest, SaveIsAtomicAndAFailedSaveKeepsTheOldFile) {
    load();
    std::string before = get("config.json");
    CONFIG["last_chat"] = "new";
    // Make the temporary file impossible to create (root ignores permissions, so use a folder).
    std::string blocker = "config.json.tmp." + std::to_string(getpid());
    mkdir((dir + blocker).c_str(), 0755);
    EXPECT_FALSE(saveConfig());
    EXPECT_EQ(get("config.json"), before);
    rmdir((dir + blocker).c_str());
    EXPECT_TRUE(saveConfig());
    EXPECT_EQ(nlohmann::json::parse(get("config.json"))["last_chat"], "new");
    // A successful save moves its temporary file into place, so none remains.
    EXPECT_FALSE(exists(blocker)) << "no temporary file left behind";
}

// A string with an invalid byte must neither stop the save nor damage the other fields.
TEST_F(FileTest, InvalidUtf8InTheConfigurationStillSaves) {
    load();
    CONFIG["last_chat"] = std::string("bad \xff byte");
    EXPECT_TRUE(saveConfig());
    nlohmann::json saved = nlohmann::json::parse(get("config.json"));
    EXPECT_EQ(saved["login_id"], CONFIG["login_id"]);
}

// SIGKILL can come at any moment (a session ending, the OOM killer): whatever moment it is,
// config.json must still load with its login id.
TEST_F(FileTest, KillingTheProgramDuringSavesNeverLosesTheConfiguration) {
    // Each of 500 rounds forks a child that saves in a loop, then kills it after a random delay
    // under 3 ms. The fixed seed repeats the same delays on every run.
    load();
    const std::string id = CONFIG["login_id"];
    std::mt19937 random(12345);
    for (int round = 0; round < 500; round++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Saves as fast as it can, each with new text of a changing length.
            testing::internal::CaptureStdout();
            loadConfig();
            for (int i = 0;; i++) {
                // The text cycles through 0 to 96 repeated characters plus the counter, so each
                // save differs in content and size.
                CONFIG["last_chat"] = std::string((size_t)(i % 97), 'x') + std::to_string(i);
                saveConfig();
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // Parsing with exceptions off gives a discarded value for text that is not JSON, which
        // then fails the is_object check.
        nlohmann::json saved = nlohmann::json::parse(get("config.json"), nullptr, false);
        ASSERT_TRUE(saved.is_object()) << "round " << round << ": " << get("config.json");
        ASSERT_EQ(saved["login_id"], id) << "round " << round;
    }
    // A last load must still find the original id; grep exits nonzero when no name in the folder
    // contains tmp.
    load();
    EXPECT_EQ(CONFIG["login_id"], id);
    // Temporary files of killed runs are cleared away at the next start.
    EXPECT_NE(std::system(("ls '" + dir + "' | grep -q tmp").c_str()), 0) << "no temporary file left";
}

}  // namespace
