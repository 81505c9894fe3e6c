#pragma once
// The page-opener mode: when a child tool started by Nimbrel treats our
// executable as its browser (NIMBREL_OPENS_PAGES is present, even empty), the
// process opens its first argument in the default browser and ends.
#include <functional>
#include <string_view>

#include "base/result.h"

namespace nimbrel {

struct PageOpenerOutcome {
  bool end_process = false;  // false: the mode does not apply
  int status = 0;
};

// An https address without white space, control characters or double quotes
// (valid UTF-8; "https://" alone passes).
bool page_address_acceptable(std::string_view argument);

using OpenAddress = std::function<Result<void>(std::string_view address)>;

// Removes NIMBREL_OPENS_PAGES and BROWSER from the process environment before
// anything is opened, so the browser does not inherit them. Prints nothing.
PageOpenerOutcome run_page_opener(int argc, const char* const* argv, const OpenAddress& open);

}  // namespace nimbrel
