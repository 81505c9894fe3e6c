/*
 * Compares a window label with fixed strings and gives an empty success or the refusal sentence.
 * check_guard selects the comparison from a Guard value, so a call's rule can be kept as data.
 */
#include "core/guards.h"
#include "core/user_texts.h"

namespace nimbrel {

Result<void> settings_guard(std::string_view label) {
  if (label == "settings") return {};
  return fail(std::string(kOnlySettingsText));
}

Result<void> account_screens_guard(std::string_view label) {
  if (label == "settings" || label == "welcome") return {};
  return fail("Only the account screens can do this.");
}

Result<void> notice_guard(std::string_view label) {
  if (label == "toast" || label == "settings") return {};
  return fail("Only the notice and Settings can do this.");
}

Result<void> check_guard(Guard guard, std::string_view label) {
  switch (guard) {
    // No label is looked at here, so even an empty one passes.
    case Guard::none: return {};
    case Guard::settings: return settings_guard(label);
    case Guard::account_screens: return account_screens_guard(label);
    case Guard::notice: return notice_guard(label);
  }
  return {};
}

}  // namespace nimbrel
