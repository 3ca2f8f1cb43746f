#pragma once
// Files and folders, done by the platform's own library (GLib on Linux). No call waits for a named pipe or a
// device, and none writes through a symbolic link. Any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Replaces the file at `path` with `bytes`, whole or not at all: the bytes go to a temporary file with a
// random name beside it, are flushed, and the temporary file is renamed into place. A symbolic link at
// `path` is replaced, its target left alone. The new file gets `mode` less the umask. Returns nothing on
// success, otherwise the system's reason ("Permission denied").
std::optional<std::string> replaceFile(const std::filesystem::path& path, std::string_view bytes, int mode);

// Creates `folder` and its missing parents, each new one with `mode` (less the umask). True when `folder` is
// a folder afterwards.
bool makeFolders(const std::filesystem::path& folder, int mode);

// The bytes of the regular file at `path` (a symbolic link is followed to it), at most `limit` of them.
// Nothing when there is no such file, when something else is there (a named pipe, a device, a folder) or when
// it holds more than `limit` bytes.
std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t limit);

// Appends `bytes` to the regular file at `path` (created with mode 0644 when missing) in one write. Never
// follows a symbolic link, never waits for a named pipe or device (anything but a regular file is skipped).
// What a short write (a full disk) left behind is taken back, so the file never ends in a cut piece. True
// when the whole of `bytes` was written.
bool appendToFile(const std::filesystem::path& path, std::string_view bytes);

// The outcome of `exchangeEntries`.
enum class Exchange {
  done,         // each name now leads to what the other did
  unsupported,  // the file system (or the kernel) cannot exchange two names in one step
  failed,       // anything else: a name missing, no permission, two file systems
};

// Swaps the entries at `first` and `second` (files, folders or links, not followed) in one step: at no
// moment is either name missing. On failure `reason` (when given) gets the system's reason.
Exchange exchangeEntries(const std::filesystem::path& first, const std::filesystem::path& second,
                         std::string* reason = nullptr);

}  // namespace platform
