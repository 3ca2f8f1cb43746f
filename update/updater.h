#pragma once
// The app's side of updating: the update folder shared with the CLI, version ordering, verification by the CLI,
// and the decision at quit that starts the install helper script.
//
// A namespace of static operations without state; every call works on the file system afresh. Nothing here throws
// or shows anything: failures are absent results, files not written, or result texts.

#include <optional>
#include <string>

namespace Updater {

// Creates the started marker of the running version (after the board answered at launch).
void reportStarted();

// At quit, after the board was stopped: decides on a staged update and, when everything holds, starts the install
// helper. Returns "started helper for X" or a sentence beginning "skipped: ".
std::string installOnQuit();

}  // namespace Updater
