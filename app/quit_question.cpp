/*
 * Turns the number of running tasks into the words of the quit question. The script's return value
 * comes back as a script value, countFrom accepts or refuses it, and message words the result.
 * Nothing here keeps state.
 */
#include "app/quit_question.h"

#include <cmath>

namespace QuitQuestion {

// Projects are asked one after another. With no usable slug or name the list becomes [null], which
// makes one request without a project parameter.
const char* const workingCountScript =
    "const read = async (u) => {\n"
    "  const r = await fetch(u, {cache: 'no-store'});\n"
    "  if (!r.ok) throw new Error(u + ' answered ' + r.status);\n"
    "  return r.json();\n"
    "};\n"
    "const ps = await read('/api/projects');\n"
    "if (!Array.isArray(ps)) throw new Error('/api/projects is not a list');\n"
    "const slugs = ps.map(p => p.slug || p.name).filter(Boolean);\n"
    "let n = 0;\n"
    "for (const s of (slugs.length ? slugs : [null])) {\n"
    "  const w = await read('/api/work' + (s ? '?project=' + encodeURIComponent(s) : ''));\n"
    "  if (!w || !Array.isArray(w.entries)) throw new Error('/api/work has no entries');\n"
    "  n += w.entries.filter(e => e.kind === 'task' && ['running', 'publishing'].includes(e.state)).length;\n"
    "}\n"
    "return n;";

std::optional<int> countFrom(const platform::ScriptValue& answer) {
  const double* number = std::get_if<double>(&answer);
  // Beyond a billion running tasks the page is not counting anything real.
  if (!number || !std::isfinite(*number) || *number < 0 || *number > 1e9 || std::floor(*number) != *number)
    return std::nullopt;
  // The checks above make the value fit an int: 2.0 gives 2, while 2.5 never gets here.
  return static_cast<int>(*number);
}

std::string working(int count) {
  // Only 1 is singular, so 0 reads "0 agents are working".
  return std::to_string(count) + " agent" + (count == 1 ? " is" : "s are") + " working";
}

std::string message(std::optional<int> count) {
  if (!count) return "Quit while agents may be working?";
  return "Quit while " + working(*count) + "?";
}

}  // namespace QuitQuestion
