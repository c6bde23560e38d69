#include "log.h"

#include <atomic>
#include <iostream>
#include <mutex>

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

void logLine(LogLevel level, const std::string &text) {
    if (!logging(level)) return;
    std::lock_guard<std::mutex> lock(writing);
    std::cerr << "mibo-service: " << text << std::endl;
}
