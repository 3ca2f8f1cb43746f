// XML property lists read with GLib's markup parser (kept apart from the rest of text.h, so that a program
// that only reads property lists does not load Pango).

#include <glib.h>

#include <vector>

#include "platform/text.h"

namespace platform {

std::optional<std::string> propertyListString(std::string_view document, std::string_view key) {
  // The XML property list shape: <plist> holding one <dict> whose children are <key> elements, each followed
  // by its value element. Only string values of that top-level dict are read; anything else nested is
  // skipped. A document that is not well-formed, or a dict with the key twice, gives nothing.
  struct State {
    std::string_view wanted;
    std::vector<std::string> stack;  // element names from the root down
    std::string text;                // text of the current <key> or <string>
    std::string lastKey;
    bool expectValue = false;
    bool valueIsWanted = false;
    int found = 0;
    std::optional<std::string> value;
    bool shapeBroken = false;
  } state{key, {}, {}, {}, false, false, 0, std::nullopt, false};

  auto start = [](GMarkupParseContext*, const gchar* name, const gchar**, const gchar**, gpointer data,
                  GError**) {
    auto& s = *static_cast<State*>(data);
    std::string element(name);
    std::size_t depth = s.stack.size();
    if (depth == 0 && element != "plist") s.shapeBroken = true;
    if (depth == 1 && element != "dict") s.shapeBroken = true;
    if (depth == 2) {
      if (element == "key") {
        if (s.expectValue) s.shapeBroken = true;
      } else if (!s.expectValue) {
        s.shapeBroken = true;
      } else {
        s.valueIsWanted = s.lastKey == s.wanted;
        if (s.valueIsWanted) ++s.found;
      }
      s.text.clear();
    }
    s.stack.push_back(std::move(element));
  };
  auto end = [](GMarkupParseContext*, const gchar*, gpointer data, GError**) {
    auto& s = *static_cast<State*>(data);
    if (s.stack.size() == 3) {
      if (s.stack.back() == "key") {
        s.lastKey = s.text;
        s.expectValue = true;
      } else {
        if (s.valueIsWanted && s.stack.back() == "string") s.value = s.text;
        s.valueIsWanted = false;
        s.expectValue = false;
      }
    }
    s.stack.pop_back();
  };
  auto text = [](GMarkupParseContext*, const gchar* chunk, gsize length, gpointer data, GError**) {
    auto& s = *static_cast<State*>(data);
    if (s.stack.size() == 3) s.text.append(chunk, length);
  };
  GMarkupParser parser{start, end, text, nullptr, nullptr};
  GMarkupParseContext* context =
      g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &state, nullptr);
  bool parsed =
      g_markup_parse_context_parse(context, document.data(), static_cast<gssize>(document.size()), nullptr) &&
      g_markup_parse_context_end_parse(context, nullptr);
  g_markup_parse_context_free(context);
  if (!parsed || state.shapeBroken || state.found != 1) return std::nullopt;
  return state.value;
}

}  // namespace platform
