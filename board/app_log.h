#pragma once
// The app log, app.log in the log folder (Bundle_::logDir, ~/.local/state/Brell_osk by default): one
// time-stamped line per call ("2026-12-16T09:20:31Z message"). Never fails visibly, never waits and prints
// nothing; a link, a named pipe or anything else that is not a regular file at app.log is left alone and the
// line skipped. Any thread; concurrent calls each land as one whole line.

#include <chrono>
#include <string>

void appLog(const std::string& message);

// The UTC time in ISO 8601 internet form with whole seconds: "2026-12-16T09:20:31Z".
std::string isoTimestamp(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
