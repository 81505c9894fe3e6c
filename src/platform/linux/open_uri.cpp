// GIO's default-application lookup (mimeapps.list, x-scheme-handler/<scheme>).
#include "platform/open_uri.h"

#include <string>

#include <gio/gio.h>

namespace nimbrel {

// GIO needs a NUL-terminated string, which a string_view does not promise, hence the copy. The
// message is copied into why before the error is freed.
Result<void> open_uri_with_default_app(std::string_view uri) {
  const std::string text(uri);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) return {};
  std::string why = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return fail(why);
}

}  // namespace nimbrel
