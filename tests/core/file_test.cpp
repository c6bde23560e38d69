// The executable's folder, file access and config.json.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

#include "core/file.h"
#include "core/globals.h"

namespace {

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
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    void put(const std::string &name, const std::string &text) { std::ofstream(dir + name) << text; }
    std::string get(const std::string &name) {
        std::ifstream in(dir + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string &name) { return access((dir + name).c_str(), F_OK) == 0; }
    std::string load() {
        testing::internal::CaptureStdout();
        loadConfig();
        return testing::internal::GetCapturedStdout();
    }
};

const std::regex LOGIN_ID("[0-9]+:[0-9]+:[0-9]+");

TEST_F(FileTest, CwdIsTheExecutablesFolderWithASlash) {
    getCWD();
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string path(exe, (size_t)n);
    EXPECT_EQ(cwd, path.substr(0, path.rfind('/') + 1));
}

TEST_F(FileTest, ReadReturnsTheFirstWord) {
    put("two", "  {\"a\":1} other");
    EXPECT_EQ(read("two"), "{\"a\":1}");
    EXPECT_EQ(read("missing"), "");
}

TEST_F(FileTest, FirstStartCreatesALoginIdAndSavesAtOnce) {
    std::string out = load();
    EXPECT_EQ(out, "config result: \n");
    ASSERT_TRUE(exists("config.json"));
    nlohmann::json saved = nlohmann::json::parse(get("config.json"));
    ASSERT_TRUE(saved["login_id"].is_string());
    EXPECT_TRUE(std::regex_match(saved["login_id"].get<std::string>(), LOGIN_ID));
    EXPECT_EQ(get("config.json").find(' '), std::string::npos) << "compact";
}

TEST_F(FileTest, LoginIdIsTheBitPatternOfThreeDraws) {
    srand(7);
    float r[3];
    for (float &x : r) x = (float)rand() * 4.656613e-10f;
    srand(7);
    load();
    std::string expected;
    for (int i = 0; i < 3; i++) {
        int32_t bits;
        memcpy(&bits, &r[i], 4);
        expected += (i ? ":" : "") + std::to_string(bits);
    }
    EXPECT_EQ(CONFIG["login_id"], expected);
}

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
        EXPECT_EQ(out, std::string("config result: ") + c.file + "\n") << c.why;
        EXPECT_EQ(CONFIG["last_chat"], "x") << c.why;
        if (c.keepsId) EXPECT_EQ(CONFIG["login_id"], "1:2:3") << c.why;
        else EXPECT_TRUE(std::regex_match(CONFIG["login_id"].get<std::string>(), LOGIN_ID)) << c.why;
        EXPECT_TRUE(saveConfig());
        EXPECT_EQ(nlohmann::json::parse(get("config.json")), CONFIG) << c.why;
    }
}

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
    EXPECT_FALSE(exists(blocker)) << "no temporary file left behind";
}

TEST_F(FileTest, InvalidUtf8InTheConfigurationStillSaves) {
    load();
    CONFIG["last_chat"] = std::string("bad \xff byte");
    EXPECT_TRUE(saveConfig());
    nlohmann::json saved = nlohmann::json::parse(get("config.json"));
    EXPECT_EQ(saved["login_id"], CONFIG["login_id"]);
}

}  // namespace
