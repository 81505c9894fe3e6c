#pragma once
// The calling-window guards. Each admits certain window labels (whole label,
// case-sensitive) and otherwise gives the refusal text, which is the whole
// answer of the refused call.
#include <string_view>

#include "base/result.h"

namespace nimbrel {

enum class Guard { none, settings, account_screens, notice };

// "settings" only.
Result<void> settings_guard(std::string_view label);
// "settings" and "welcome".
Result<void> account_screens_guard(std::string_view label);
// "toast" and "settings".
Result<void> notice_guard(std::string_view label);

Result<void> check_guard(Guard guard, std::string_view label);

}  // namespace nimbrel
