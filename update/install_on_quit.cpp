// The decision at quit: whether a staged update may be installed now, and starting the install helper.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "board/bundle.h"
#include "platform/files.h"
#include "platform/process.h"
#include "update/updater.h"

namespace Updater {
namespace {

const std::string unusableAnswer = "skipped: the CLI's answer cannot be used";

bool lowerHexDigest(const std::string& text) {
  return text.size() == 128 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::string installOnQuit() {
  return installOnQuit("/bin/sh");
}

std::string installOnQuit(const std::filesystem::path& shell) {
  auto dir = stateDir();
  if (!dir) {
    return "skipped: BRELL_OSK_HOME is not an absolute path (the CLI refuses it too), so the staged update "
           "cannot "
           "be found";
  }
  auto stagedRecord = staged();
  if (!stagedRecord) return "skipped: nothing staged";

  // The bundle path as the app was started from it, not resolved: that is the path the helper replaces.
  std::string app = Bundle_::bundlePath().string();
  if (app.empty()) return "skipped: the app cannot find its own bundle";
  std::string appFolder = std::filesystem::path(app).parent_path().string();
  if (::access(appFolder.c_str(), W_OK) != 0) {
    return "skipped: " + appFolder + " is not writable, so the app cannot replace itself";
  }
  auto bundleIdentifier = Bundle_::identifier();
  if (!bundleIdentifier) return "skipped: this app has no bundle identifier";

  auto answer = verifyWithCLI();
  if (!answer) return "skipped: the bundled CLI could not verify the staged update";

  if (answer->state != "staged" || !answer->version || !answer->dmg || !answer->sha512) {
    std::string reason = answer->reason.value_or("unknown");
    // The version on record is the one from staged.json: that is the release the CLI will look at again.
    recordRefusal(stagedRecord->version, reason, answer->detail);
    return "skipped: the CLI refused the staged update (" + reason + ")";
  }
  // From here on only the CLI's answer and the app itself feed the helper, never staged.json.
  const std::string& version = *answer->version;
  if (!newer(version, Bundle_::version()) || !plainVersion(version)) return unusableAnswer;
  if (!lowerHexDigest(*answer->sha512)) return unusableAnswer;
  if (!confined(*answer->dmg)) return "skipped: the dmg path is not a plain file in the staging folder";

  auto script = *dir / "install-helper.sh";
  if (auto error = platform::replaceFile(script, helper, 0700)) return "skipped: " + *error;
  ::chmod(script.c_str(), 0700);

  platform::SpawnOptions options;
  options.executable = shell;
  options.arguments = {script.string(), std::to_string(::getpid()), app, *answer->dmg, version, dir->string(),
                       *answer->sha512, *bundleIdentifier};
  options.standardInput = platform::SpawnOptions::Stream::Null;
  options.standardOutput = platform::SpawnOptions::Stream::Null;
  options.standardError = platform::SpawnOptions::Stream::Null;
  options.detach = true;  // it must outlive the app, which it waits for
  std::error_code error;
  auto started = platform::Process::spawn(options, error);
  if (!started) return "skipped: " + error.message();
  return "started helper for " + version;
}

}  // namespace Updater
