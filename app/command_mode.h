#pragma once
// The executable's command mode: "--write-command PATH" writes the terminal command at PATH, and
// "--write-desktop-entry" writes the launcher entry and icon (XDG data home); either ends the process.

#include <optional>
#include <string>
#include <vector>

struct CommandModeOutcome {
  std::string output;  // exactly what goes to standard output
  int status = 0;      // the exit status
};

// Looks for the first argument (from element 0 on) that is exactly "--write-command" and has one more after
// it. When found, writes the command for the running app bundle and returns what to print and the exit
// status. Otherwise an argument exactly "--write-desktop-entry" writes the launcher entry the same way. With
// neither, returns nothing and the application starts.
std::optional<CommandModeOutcome> runCommandMode(const std::vector<std::string>& arguments);
