/**********************************************************************************************
*   file: the executable's folder, whole-file access relative to it, and config.json.
*
*   config.json is one compact JSON object. It is never left truncated: every save writes a
*   temporary file beside it and renames it over the old one. A file that does not hold a
*   JSON object is kept aside under a new name, never overwritten. Main thread only.
**********************************************************************************************/
#pragma once

#include <string>

#include <sys/types.h>

extern const char *const DEFAULT_CONFIG;  // "{}"

void getCWD();
// The first whitespace-delimited word of cwd + path; empty when it cannot be opened.
std::string read(const std::string &path);
// The whole file, or empty when it cannot be opened.
std::string readAll(const std::string &path);
// Replaces cwd + path with content atomically; false (and the old file intact) on failure.
// The file keeps the mode it had; a new one gets newMode.
bool write(const std::string &path, const std::string &content, mode_t newMode = 0644);

// Loads CONFIG from config.json (printing "config result: "), creates "login_id" when it is
// absent or null, and saves at once when there was no usable file. A file that exists but
// cannot be read is left alone for the whole run: CONFIG then lives in memory only.
void loadConfig();
// Writes CONFIG when it differs from what was last written or read; returns false when the
// write failed (the previous file then stays as it was).
bool saveConfig();
