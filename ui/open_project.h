#pragma once
// Opening a project folder: the chooser's texts and the script that has the board page register the chosen
// folder with the board server and switch to it. Pure; any thread.

#include <filesystem>
#include <string>
#include <vector>

namespace OpenProject {

inline constexpr const char* chooserButton = "Open";
inline constexpr const char* chooserMessage = "Choose a project folder";

// The board view's one script message handler, and the message on it by which the board page asks for the
// chooser.
inline constexpr const char* handlerName = "brellosk";
inline constexpr const char* openFolderMessage = "open-folder";

// The page's failure alert begins with this; a folder whose path is not UTF-8 gets it from the app, with
// `notTextReason`.
inline constexpr const char* failurePrefix = "Brell_osk could not open this folder: ";
inline constexpr const char* notTextReason =
    "its path is not UTF-8 text, so it cannot be sent to the board. Rename the folder and try again.";

// Why a folder is not opened, after `failurePrefix`: a recent project that has gone since the menu listed it,
// and one of the app's own folders (its logs, settings, board data or the app itself), which is no project.
inline constexpr const char* goneReason = "it is no longer there. It was moved or deleted.";
inline constexpr const char* ownFolderReason =
    "it is one of Brell_osk's own folders (its logs, settings or data, or the app itself), not a project.";

// Whether `folder` is one of `ownFolders` or lies inside one. Both sides are compared with "." and ".."
// resolved and symbolic links followed as far as they exist.
bool isOwnFolder(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& ownFolders);

// How long a project chosen before the board page was shown waits for that page to load.
inline constexpr double pendingLimitSeconds = 60.0;

// Posts `path` (written as a script literal, so any text reaches the server unchanged) to the board's
// register endpoint; on success the page goes to the project's cockpit, otherwise it shows the reason in an
// alert.
std::string registerScript(const std::string& path);

}  // namespace OpenProject
