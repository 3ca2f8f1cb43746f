/*
 * Applies GIO's own rule for ids, refusing a NUL that would cut the check short.
 */
#include <gio/gio.h>

#include <string>

#include "platform/text.h"

namespace platform {

bool validApplicationId(std::string_view id) {
  if (id.find('\0') != std::string_view::npos) return false;
  return g_application_id_is_valid(std::string(id).c_str());
}

}  // namespace platform
