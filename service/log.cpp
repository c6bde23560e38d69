#include "log.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <string>

namespace {
std::atomic<int> threshold{(int)LogLevel::Info};
std::mutex writing;  // bridges and request threads write whole lines, never interleaved
}  // namespace

bool setLogLevel(const std::string &name) {
    static const char *const NAMES[] = {"error", "warn", "info", "debug"};
    for (int i = 0; i < 4; i++)
        if (name == NAMES[i]) {
            threshold = i;
            return true;
        }
    return false;
}

bool logging(LogLevel level) { return (int)level <= threshold; }

// What comes from outside (a path, a name, an error a server sent) can hold a newline that
// would start a forged log line, or a terminal's escape sequence: control bytes are written
// as \xNN, so one call is always one line.
static std::string printable(const std::string &text) {
    static const char *const HEX = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += (char)c;
        }
    }
    return out;
}

void logLine(LogLevel level, const std::string &text) {
    if (!logging(level)) return;
    std::string line = printable(text);
    std::lock_guard<std::mutex> lock(writing);
    std::cerr << "mibo-service: " << line << std::endl;
}
