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
#include <random>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include "core/globals.h"
#include "graphics/string.h"

const char *const DEFAULT_CONFIG = "{}";

namespace {

const char *const CONFIG_FILE = "config.json";
// Where config.json lives: beside the program when its folder is writable (a build, a folder
// of one's own), else the user's configuration folder, since an installed program's folder
// belongs to root.
std::string configFolder() {
    if (access(cwd.c_str(), W_OK) == 0) return cwd;
    const char *xdg = getenv("XDG_CONFIG_HOME"), *home = getenv("HOME");
    std::string base = xdg && *xdg == '/' ? xdg : home && *home ? std::string(home) + "/.config" : "";
    if (base.empty()) return cwd;
    mkdir(base.c_str(), 0700);
    std::string mine = base + "/mibo/";
    // Only its owner may look inside: config.json holds the login id.
    if (mkdir(mine.c_str(), 0700) == 0 || errno == EEXIST) return mine;
    return cwd;
}
std::string lastSaved;  // the text config.json holds, as far as this process knows
// An existing config.json that could not be read is never written over: it may hold the
// login id, and the next start may read it again.
bool configUntouchable = false;

// Fills out with the whole file; 0, or the errno that stopped it (ENOENT: there is none).
int readWhole(const std::string &path, std::string &out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            close(fd);
            out.clear();
            return error;
        }
        if (n == 0) break;
        out.append(buffer, (size_t)n);
    }
    close(fd);
    return 0;
}

// A save killed before its rename leaves "config.json.tmp.<pid>" behind; those of processes
// that no longer run are of no use to anybody.
void removeStaleTemporaries() {
    const std::string where = configFolder();
    DIR *folder = opendir(where.c_str());
    if (!folder) return;
    const std::string prefix = std::string(CONFIG_FILE) + ".tmp.";
    while (dirent *entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        char *end = nullptr;
        long pid = strtol(name.c_str() + prefix.size(), &end, 10);
        if (pid <= 0 || *end != '\0' || pid == (long)getpid()) continue;
        if (kill((pid_t)pid, 0) != 0 && errno == ESRCH) unlink((where + name).c_str());
    }
    closedir(folder);
}

// The file's text as log lines may show it: the login id is a credential, so its value is
// replaced wherever it appears.
std::string withoutLoginId(std::string text, const nlohmann::json &parsed) {
    if (!parsed.is_object()) return text;
    auto id = parsed.find("login_id");
    if (id == parsed.end() || !id->is_string() || id->get_ref<const std::string &>().empty()) return text;
    const std::string &secret = id->get_ref<const std::string &>();
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8))
        text.replace(at, secret.size(), "<hidden>");
    return text;
}

// The login id is the only credential: it comes from the kernel's random source, 192 bits in
// the "a:b:c" shape that existing ids have.
std::string newLoginId() {
    uint64_t parts[3] = {0, 0, 0};
    size_t done = 0;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(parts);
    while (done < sizeof parts) {
        ssize_t n = getrandom(bytes + done, sizeof parts - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    if (done < sizeof parts) {
        // No getrandom (an old kernel): the same source through its device.
        std::random_device device("/dev/urandom");
        for (uint64_t &p : parts) p = ((uint64_t)device() << 32) ^ device();
    }
    return std::to_string(parts[0]) + ":" + std::to_string(parts[1]) + ":" + std::to_string(parts[2]);
}

bool fileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Moves an unreadable configuration out of the way under a name nothing else uses.
void keepAside(const std::string &reason) {
    const std::string where = configFolder();
    std::string from = where + CONFIG_FILE;
    std::string name = std::string(CONFIG_FILE) + ".broken";
    for (int i = 1; fileExists(where + name); i++) name = std::string(CONFIG_FILE) + ".broken." + std::to_string(i);
    if (rename(from.c_str(), (where + name).c_str()) == 0)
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

namespace {
bool writeIn(const std::string &folder, const std::string &path, const std::string &content, mode_t newMode) {
    std::string target = folder + path;
    std::string temporary = target + ".tmp." + std::to_string(getpid());
    // The new file replaces the old one whole, so it takes over the old one's mode (a file
    // someone tightened stays tight); the umask must not loosen or tighten either.
    struct stat old;
    mode_t mode = stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : newMode;
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0;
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
}  // namespace

bool write(const std::string &path, const std::string &content, mode_t newMode) {
    return writeIn(cwd, path, content, newMode);
}

void loadConfig() {
    removeStaleTemporaries();
    std::string text;
    int error = readWhole(configFolder() + CONFIG_FILE, text);
    bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
    nlohmann::json parsed = blank ? nlohmann::json() : parseJson(text);
    std::cout << "config result: " << withoutLoginId(text, parsed) << std::endl;
    configUntouchable = error != 0 && error != ENOENT;
    if (configUntouchable)
        std::cout << "config.json cannot be read (" << strerror(error)
                  << "); running with defaults and leaving the file as it is" << std::endl;

    bool usable = false;
    if (!blank) {
        if (parsed.is_object()) {
            CONFIG = std::move(parsed);
            usable = true;
            lastSaved = text;
        } else {
            keepAside(parsed.is_discarded() ? "is not valid JSON" : "does not hold a JSON object");
        }
    }
    if (!usable) CONFIG = nlohmann::json::parse(DEFAULT_CONFIG);

    if (CONFIG["login_id"].is_null()) CONFIG["login_id"] = newLoginId();

    // Without a usable file the new login id must reach the disk before anything can crash.
    if (!usable) saveConfig();
}

bool saveConfig() {
    if (!CONFIG.is_object()) return true;  // never loaded: nothing of ours to write
    if (configUntouchable) return false;
    // Text that is not valid UTF-8 (from a reply, say) is written with replacement characters
    // rather than losing the whole save.
    std::string text = jsonText(CONFIG);
    if (text == lastSaved) return true;
    if (!writeIn(configFolder(), CONFIG_FILE, text, 0600)) return false;  // it holds the login id
    lastSaved = text;
    return true;
}
