#pragma once
// The install tool, a small executable of the bundle (Contents/MacOS/brell-osk-install-tool) that the Linux
// install helper copies out of the installed app before it changes anything, and then runs for:
//
//   exchange A B             swaps the folders A and B in one step (renameat2 RENAME_EXCHANGE). Exit 0 when
//                            done; 3 when the file system cannot do it (the helper then falls back to two
//                            renames); 1 on any other failure. The system's reason is printed on failure.
//   info-string PLIST KEY    prints the string value of KEY in the property list PLIST, without a newline;
//                            exit 1 when there is none (Bundle_::infoString's rule).
//
// Anything else prints the usage and exits 2. Runs nothing of any bundle, needs no display. Any thread.

#include <string>
#include <vector>

namespace Updater {

struct InstallToolOutcome {
  std::string output;  // exactly what goes to standard output
  int status = 0;      // the exit status
};

// `arguments` as main gets them, the program's name first.
InstallToolOutcome runInstallTool(const std::vector<std::string>& arguments);

}  // namespace Updater
