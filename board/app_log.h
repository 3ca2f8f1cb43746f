#pragma once
// The app log, app.log in the log folder (Bundle_::logDir, ~/.local/state/Brell_osk by default): one
// time-stamped line per call ("2026-12-16T09:20:31Z message"). Never fails visibly and never waits; a link, a
// named pipe or anything else that is not a regular file at app.log is left alone. A line that the log folder
// does not take goes to app.log in the runtime folder (Bundle_::fallbackLogDir), else to standard error. Any
// thread; concurrent calls each land as one whole line.

#include <chrono>
#include <string>

void appLog(const std::string& message);

// The UTC time in ISO 8601 internet form with whole seconds: "2026-12-16T09:20:31Z".
std::string isoTimestamp(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
