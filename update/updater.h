#pragma once
// The app's side of updating: the update folder shared with the CLI, version ordering, verification by the
// CLI, and the decision at quit that starts the install helper script.
//
// A namespace of static operations without state; every call works on the file system afresh. Nothing here
// throws or shows anything: failures are absent results, files not written, or result texts.
//
// The update folder (`stateDir`) is `$BRELL_OSK_HOME/app-update` when BRELL_OSK_HOME is set and not empty (it
// must then be absolute), else `~/.brell_osk/app-update`. It holds:
//
//   staged.json        {"version", "dmg"} written by the CLI; read here, never written. "dmg" is the path of
//                      the staged download whatever its kind (see `artifactSuffix`).
//   failed.json        {"detail", "failedAt", "reason", "version"} for the CLI; written here and by
//                      the helper
//   started-<version>  empty; this version started and its board answered
//   install-helper.sh  the helper text, rewritten each time it is started
//   install.lock       locked (flock) by the Linux install helper for as long as it runs
//   staging/           downloads put there by the CLI, each in a folder of its own
//
// Threads: called on the main thread (launch and termination); they block it only for file work, except
// `verifyWithCLI`, which waits up to its limit for the CLI.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace Updater {

// The record in staged.json: both keys present as strings, other keys ignored.
struct Staged {
  std::string version;
  std::string dmg;

  static std::optional<Staged> decode(std::string_view json);
};

// The CLI's answer to "app-update verify": the whole output one JSON object, "state" a string, the other five
// keys missing, null or strings. Keys not named here are ignored.
struct Verified {
  std::string state;
  std::optional<std::string> version;
  std::optional<std::string> dmg;
  std::optional<std::string> sha512;
  std::optional<std::string> reason;
  std::optional<std::string> detail;

  static std::optional<Verified> decode(std::string_view json);
};

// Refusal reasons that are a verdict against the release: a failure record is written and staged.json
// deleted.
inline const std::set<std::string, std::less<>> releaseVerdicts = {
    "app-signature-refused", "app-artifact-mismatch", "app-index-refused", "app-version-mismatch",
    "app-update-staged-changed"};
// Refusal reasons that mean the staged set needs repair: staged.json is deleted, no failure record.
inline const std::set<std::string, std::less<>> stagedSetRepairs = {"app-set-membership", "app-file-unsafe"};

// The update folder, or nothing when BRELL_OSK_HOME is relative or holds a NUL character.
std::optional<std::filesystem::path> stateDir();

// The started marker of the running version: update folder + "started-" + Bundle_::version().
std::optional<std::filesystem::path> startedMarker();

// The staged update when it is newer than the running version and its disk image exists; otherwise nothing.
// staged.json is never changed here; anything but a regular file of a record's size there counts as nothing.
std::optional<Staged> staged();

// Writes failed.json (compact, sorted keys, no trailing newline, mode 0600) through a temporary file with a
// random name and a rename. `detail` is cut to its first 200 characters. Errors are swallowed.
void recordFailure(const std::string& version, const std::string& reason, const std::string& detail);

// What a refusal by the CLI leaves in the update folder. A reason in `releaseVerdicts` writes the failure
// record (`recordFailure`) for `stagedVersion` with the CLI's `detail`, or a sentence of its own without one,
// and deletes staged.json; a reason in `stagedSetRepairs` deletes staged.json only; any other reason changes
// nothing. The install helper's `fail` (update/install_helper_head.sh) is the record's one other writer.
void recordRefusal(const std::string& stagedVersion, const std::string& reason,
                   const std::optional<std::string>& detail);

// Creates the started marker of the running version (after the board answered at launch). Errors are
// swallowed.
void reportStarted();

// The names beside the app bundle that the install helper uses while it swaps: the new bundle before the
// swap, and the previous one until the new one has started.
inline constexpr const char* newBundleName = ".Brell_osk.app.new";
inline constexpr const char* oldBundleName = ".Brell_osk.app.old";

// Once this version's board has answered: deletes `newBundleName` and `oldBundleName` beside the running
// bundle, which an install that was cut off (power loss, logout, a kill) left behind, unless an install
// helper is running now (it holds install.lock and cleans up itself). Folders in them are made writable
// first; a link there is removed as a link; the running bundle itself is never touched. Returns a sentence
// for the app log, or "" when nothing was there. May block on file work: call it off the main thread.
std::string removeInstallLeftovers();

// Whether `candidate` is newer than `than`: both must read as exactly three signed 64-bit numbers (pieces
// between full stops that are not numbers are dropped), compared position by position.
bool newer(std::string_view candidate, std::string_view than);

// Whether `version` is a plain version, the only kind the install helper is given: `newer` reads it as three
// numbers, and every character is an ASCII letter or digit, ".", "+", "-" or "_". The helper writes it into a
// file name ("started-<version>") and into failed.json without escaping, so no separator, quote, space or
// control character may reach it. The CLI's `isPlainVersion` (resources/brell-osk/lib/version.mjs) is the
// same rule; update/cases.json holds the cases both sides are tested with.
bool plainVersion(std::string_view version);

// Runs the bundled CLI's "app-update verify --current <version>" and decodes its answer. Nothing when the CLI
// cannot start, runs past `limit` (it is then sent SIGTERM and left to end) or prints no usable answer.
std::optional<Verified> verifyWithCLI(std::chrono::milliseconds limit = std::chrono::seconds(20));

// Whether `path` is the canonical path of an existing entry inside a subfolder of the staging folder whose
// name ends in `artifactSuffix`: the rule the install helper and the CLI apply too, so that what passes here
// is never refused there without a record (which would retry the same update at every quit).
bool confined(const std::string& path);

// The canonical absolute path of an existing entry (POSIX realpath), or nothing.
std::optional<std::string> realPath(const std::string& path);

// At quit, after the board was stopped: decides on a staged update and, when everything holds, writes
// install-helper.sh and starts it with /bin/sh, detached. Returns "started helper for X" or a sentence
// beginning "skipped: ". Never waits for the helper.
std::string installOnQuit();
// The same with another shell in place of /bin/sh (tests).
std::string installOnQuit(const std::filesystem::path& shell);

// The install helper scripts (joined from update/install_helper_*.sh and embedded at build time). Arguments:
// PID APP DMG VER ST SUM BID. Each waits for PID to end, checks the download again, swaps the bundle, starts
// the new version and puts the old one back when no started marker shows up. The macOS one opens a disk
// image; the Linux one unpacks a release archive.
extern const std::string_view helperMacOS;
extern const std::string_view helperLinux;
// The one this build writes at quit.
extern const std::string_view helper;
// How the name of a download that this build installs ends: ".dmg" (a disk image) on macOS, ".tar.gz" (a
// release archive of Brell_osk.app) elsewhere. The records keep calling its path "dmg".
extern const std::string_view artifactSuffix;

}  // namespace Updater
