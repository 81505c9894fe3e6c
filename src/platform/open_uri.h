#pragma once
// Hands an address to the user's default application for its scheme, through
// the desktop's own association database. Needs no display and no window, so
// the page-opener mode can use it before anything else exists.
#include <string_view>

#include "base/result.h"

namespace nimbrel {

Result<void> open_uri_with_default_app(std::string_view uri);

}  // namespace nimbrel
