/*
 * Asks GLib's URI parser whether an address has a user part; an address that does not parse has
 * none.
 */
#include <glib.h>

#include <string>

#include "platform/text.h"

namespace platform {

bool addressHasUserInfo(std::string_view address) {
  // `c_str()` would hide what follows a NUL.
  if (address.find('\0') != std::string_view::npos) return false;
  g_autofree gchar* userInfo = nullptr;
  if (!g_uri_split(std::string(address).c_str(), G_URI_FLAGS_NONE, nullptr, &userInfo, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr)) {
    return false;
  }
  return userInfo != nullptr;
}

}  // namespace platform
