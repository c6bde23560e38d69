/**********************************************************************************************
*   file: see file.h.
**********************************************************************************************/
#include "core/file.h"

#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/element.h"
#include "core/globals.h"
#include "graphics/string.h"

const char *const DEFAULT_CONFIG = "{}";

namespace {

const char *const CONFIG_FILE = "config.json";
std::string lastSaved;  // the text config.json holds, as far as this process knows

// The decimal text of the single-precision bits of r read as a signed 32-bit integer.
std::string floatBits(float r) {
    int32_t bits;
    memcpy(&bits, &r, sizeof bits);
    return std::to_string(bits);
}

bool fileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Moves an unreadable configuration out of the way under a name nothing else uses.
void keepAside(const std::string &reason) {
    std::string from = cwd + CONFIG_FILE;
    std::string name = std::string(CONFIG_FILE) + ".broken";
    for (int i = 1; fileExists(cwd + name); i++) name = std::string(CONFIG_FILE) + ".broken." + std::to_string(i);
    if (rename(from.c_str(), (cwd + name).c_str()) == 0)
        std::cout << "config.json " << reason << "; kept it as " << name << " and started from defaults" << std::endl;
    else
        std::cout << "config.json " << reason << " and could not be moved aside; started from defaults" << std::endl;
}

}  // namespace

void getCWD() {
    char buffer[400];
    ssize_t n = readlink("/proc/self/exe", buffer, 399);
    std::string path;
    if (n > 0) {
        path.assign(buffer, (size_t)n);
    } else {
        // No /proc (or no permission): the process's own folder is the best remaining guess.
        char here[4096];
        if (getcwd(here, sizeof here)) path = std::string(here) + "/";
    }
    for (char &c : path)
        if (c == '\\') c = '/';
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) path = path.substr(0, slash);
    if (path.empty() || path.back() != '/') path += "/";
    cwd = path;
}

std::string read(const std::string &path) {
    std::ifstream in(cwd + path);
    std::string word;
    if (in) in >> word;
    return word;
}

std::string readAll(const std::string &path) {
    std::ifstream in(cwd + path, std::ios::binary);
    if (!in) return "";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write(const std::string &path, const std::string &content) {
    std::string target = cwd + path;
    std::string temporary = target + ".tmp." + std::to_string(getpid());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += (size_t)n;
    }
    // The data must be on disk before the rename makes it the file, or a crash could leave
    // an empty config.json behind.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(temporary.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

void loadConfig() {
    std::string text = readAll(CONFIG_FILE);
    std::cout << "config result: " << text << std::endl;

    bool usable = false;
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
        nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_object()) {
            CONFIG = std::move(parsed);
            usable = true;
            lastSaved = text;
        } else {
            keepAside(parsed.is_discarded() ? "is not valid JSON" : "does not hold a JSON object");
        }
    }
    if (!usable) CONFIG = nlohmann::json::parse(DEFAULT_CONFIG);

    float r1 = randf(), r2 = randf(), r3 = randf();
    if (CONFIG["login_id"].is_null()) CONFIG["login_id"] = floatBits(r1) + ":" + floatBits(r2) + ":" + floatBits(r3);

    // Without a usable file the new login id must reach the disk before anything can crash.
    if (!usable) saveConfig();
}

bool saveConfig() {
    if (!CONFIG.is_object()) return true;  // never loaded: nothing of ours to write
    // Text that is not valid UTF-8 (from a reply, say) is written with replacement characters
    // rather than losing the whole save.
    std::string text = jsonText(CONFIG);
    if (text == lastSaved) return true;
    if (!write(CONFIG_FILE, text)) return false;
    lastSaved = text;
    return true;
}
