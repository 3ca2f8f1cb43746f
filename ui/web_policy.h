#pragma once
// What the board view keeps and what it hands to the desktop, and the scripts it asks the page. Pure; any
// thread.

#include <string>
#include <string_view>

#include "platform/ui.h"

namespace WebPolicy {

enum class Navigation {
  Allow,        // stays in the board view
  OpenOutside,  // goes to the desktop's default handler (browser, mail program); the view stays put
};

// Addresses on this machine ("127.0.0.1" or "localhost", any scheme and port) stay inside; other web and
// mail addresses go outside; everything else (no host: blank, data and blob pages; other schemes) stays.
Navigation navigation(std::string_view url);

// Whether a new-window request for `url` is handed to the desktop: web and mail addresses only (a local
// board address too, which then opens in the browser). Other schemes could start arbitrary handlers of
// the desktop on the page's say-so, so they are dropped.
bool opensNewWindowOutside(std::string_view url);

// The body of an async function run in the board page: the name of the project of its address, as the page
// shows it (the board's project list), else its slug; "" for none.
inline constexpr const char* titleScript =
    "const slug = new URLSearchParams(location.search).get('project') || '';\n"
    "if (!slug) return '';\n"
    "try {\n"
    "  const list = await (await fetch('/api/projects')).json();\n"
    "  const found = Array.isArray(list) ? list.find(p => p && p.slug === slug) : null;\n"
    "  return found && typeof found.name === 'string' && found.name ? found.name : slug;\n"
    "} catch (e) {\n"
    "  return slug;\n"
    "}";
// "alpha — Brell_osk" for a project text, "Brell_osk" for none (an error, another type, "").
std::string title(const platform::ScriptValue& project);

}  // namespace WebPolicy
