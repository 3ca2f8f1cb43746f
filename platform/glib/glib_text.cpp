#include <glib.h>
#include <pango/pango.h>

#include <vector>

#include "platform/text.h"

namespace platform {

bool validUtf8(std::string_view text) {
  return g_utf8_validate_len(text.data(), text.size(), nullptr);
}

std::string firstCharacters(std::string_view text, std::size_t limit) {
  if (limit == 0) return {};
  // Pango's cursor positions are the boundaries of extended grapheme clusters. It reads only UTF-8, so each
  // valid stretch is measured on its own and each byte outside one counts as a character.
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const char* start = text.data() + at;
    const char* validEnd = nullptr;
    g_utf8_validate_len(start, text.size() - at, &validEnd);
    std::size_t run = static_cast<std::size_t>(validEnd - start);
    if (run == 0) {
      // One byte that is not UTF-8.
      if (++count == limit) return std::string(text.substr(0, at + 1));
      at += 1;
      continue;
    }
    glong characters = g_utf8_strlen(start, static_cast<gssize>(run));
    std::vector<PangoLogAttr> attributes(static_cast<std::size_t>(characters) + 1);
    pango_get_log_attrs(start, static_cast<int>(run), -1, pango_language_from_string("C"), attributes.data(),
                        static_cast<int>(attributes.size()));
    const char* position = start;
    for (glong i = 1; i <= characters; ++i) {
      position = g_utf8_next_char(position);
      if (!attributes[static_cast<std::size_t>(i)].is_cursor_position && i != characters) continue;
      if (++count == limit) {
        return std::string(text.substr(0, static_cast<std::size_t>(position - text.data())));
      }
    }
    at += run;
  }
  return std::string(text);
}

namespace {

// Parses an address as GLib does, and where that fails for a "%" that starts no escape ("/100%/x", which a
// browser takes as it stands), once more with each such "%" written as "%25". Nothing else is relaxed: a
// looser parse could see another host than the web view does.
GUri* parseAddress(const std::string& address, GUriFlags flags) {
  if (GUri* uri = g_uri_parse(address.c_str(), flags, nullptr)) return uri;
  if (address.find('%') == std::string::npos) return nullptr;
  std::string escaped;
  for (std::size_t i = 0; i < address.size(); ++i) {
    escaped += address[i];
    bool escape =
        i + 2 < address.size() && g_ascii_isxdigit(address[i + 1]) && g_ascii_isxdigit(address[i + 2]);
    if (address[i] == '%' && !escape) escaped += "25";
  }
  return g_uri_parse(escaped.c_str(), flags, nullptr);
}

}  // namespace

std::string addressHost(std::string_view address) {
  // A NUL would end the text early for GLib and leave a host that is not the whole address's.
  if (address.find('\0') != std::string_view::npos) return {};
  std::string owned(address);
  g_autoptr(GUri) uri = parseAddress(owned, G_URI_FLAGS_NONE);
  if (!uri) return {};
  const char* name = g_uri_get_host(uri);
  if (!name) return {};
  g_autofree gchar* lower = g_ascii_strdown(name, -1);
  return lower;
}

std::string addressScheme(std::string_view address) {
  if (address.find('\0') != std::string_view::npos) return {};
  std::string owned(address);
  g_autofree gchar* scheme = g_uri_parse_scheme(owned.c_str());
  if (!scheme) return {};
  g_autofree gchar* lower = g_ascii_strdown(scheme, -1);
  return lower;
}

std::string addressOrigin(std::string_view address) {
  if (address.find('\0') != std::string_view::npos) return {};
  std::string owned(address);
  g_autoptr(GUri) uri = parseAddress(owned, G_URI_FLAGS_SCHEME_NORMALIZE);
  if (!uri) return {};
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  std::string origin;
  if (scheme && host && *host) {
    g_autofree gchar* lowerScheme = g_ascii_strdown(scheme, -1);
    g_autofree gchar* lowerHost = g_ascii_strdown(host, -1);
    std::string name(lowerHost);
    std::string kind(lowerScheme);
    int port = g_uri_get_port(uri);
    // The normalising parse drops the default port of the schemes GLib knows; these two are the ones that
    // matter.
    if ((kind == "http" && port == 80) || (kind == "https" && port == 443)) port = -1;
    bool ipv6 = name.find(':') != std::string::npos;
    origin = kind + "://" + (ipv6 ? "[" + name + "]" : name);
    if (port > 0) origin += ":" + std::to_string(port);
  }
  return origin;
}

std::string fileAddress(const std::filesystem::path& path) {
  g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return {};
  return uri;
}

std::string sha256Hex(std::string_view bytes) {
  g_autofree gchar* digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  return digest ? digest : "";
}

}  // namespace platform
