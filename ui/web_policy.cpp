// What the board view keeps and hands to the desktop, and the window title of a project.

#include "ui/web_policy.h"

#include "platform/text.h"
#include "ui/board_page.h"

namespace WebPolicy {

Navigation navigation(std::string_view url) {
  // Any page of this machine stays, the board's own on whatever port it runs now among them.
  if (BoardPage::place(url, {}) != BoardPage::Place::Elsewhere) return Navigation::Allow;
  auto scheme = platform::addressScheme(url);
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return Navigation::OpenOutside;
  return Navigation::Allow;
}

bool opensNewWindowOutside(std::string_view url) {
  auto scheme = platform::addressScheme(url);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::string title(const platform::ScriptValue& project) {
  const auto* text = std::get_if<std::string>(&project);
  if (!text || text->empty()) return "Brell_osk";
  return *text + " \u2014 Brell_osk";
}

}  // namespace WebPolicy
