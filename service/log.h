/**********************************************************************************************
*   log: the service's log lines on standard error, each prefixed "mibo-service: ", filtered by
*   the level chosen with --log-level. No line ever holds a login id, a token or a secret:
*   callers log paths, never queries or credentials.
**********************************************************************************************/
#pragma once

#include <string>

enum class LogLevel { Error, Warn, Info, Debug };

// "error", "warn", "info" or "debug"; false for anything else.
bool setLogLevel(const std::string &name);
bool logging(LogLevel level);
void logLine(LogLevel level, const std::string &text);
