// The script that registers a chosen project folder with the board.

#include "ui/open_project.h"

#include <system_error>

#include "ui/js_string.h"

namespace OpenProject {

namespace {

// If the file system cannot resolve the path, it is only tidied as text, so a comparison is still
// possible.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : real;
}

}  // namespace

bool isOwnFolder(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& ownFolders) {
  auto candidate = resolved(folder);
  for (const auto& own : ownFolders) {
    if (own.empty()) continue;
    // For own folder /a/logs, the candidate /a/logs/x gives "x" and /a/logs itself ".", both
    // inside; /a/other gives "../other", outside. An empty result means no relative path exists.
    auto relative = candidate.lexically_relative(resolved(own));
    if (!relative.empty() && *relative.begin() != "..") return true;
  }
  return false;
}

std::string registerScript(const std::string& path) {
  // The relative address makes the request go to the origin of the page running the script. r.ok
  // is carried beside the parsed body, and a reply that is not JSON ends in the catch.
  return "fetch('/api/projects/register', { method: 'POST', headers: { 'Content-Type': 'application/json' }, "
         "body: JSON.stringify({ path: " +
         jsString(path) +
         " }) })\n"
         "  .then(r => r.json().then(j => ({ ok: r.ok, j })))\n"
         "  .then(({ ok, j }) => {\n"
         "    if (ok && j.slug) location.href = '/?project=' + encodeURIComponent(j.slug) + '#/cockpit';\n"
         "    else alert('Brell_osk could not open this folder: ' + ((j && (j.message || j.error)) || "
         "'unknown "
         "reason'));\n"
         "  })\n"
         "  .catch(e => alert('Brell_osk could not open this folder: ' + e.message));";
}

}  // namespace OpenProject
