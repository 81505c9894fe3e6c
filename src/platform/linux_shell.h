#pragma once
// The Linux shell (GTK 3 + WebKitGTK on X11), behind the portable Shell seam.
// This header carries no toolkit types, so the program's entry can build it.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/shell.h"

namespace nimbrel {

struct LinuxShellOptions {
  std::string application_id = "com.nimbrel.app";
  // Created, hidden or not as each spec says, when the loop starts and before
  // `on_ready` runs.
  std::vector<WindowSpec> static_windows;
  // Labels whose pages may call commands at all; a page in any other window
  // is refused.
  std::vector<std::string> command_windows;
  // Whether a page in window `label` may call the shell's own command `key`
  // ("plugin:window|hide"); `local` is always true when asked, since pages
  // from other origins are refused before this.
  std::function<bool(std::string_view key, std::string_view label, bool local)> shell_command_allowed;
  // Opens an address with the default application (the shell's open command
  // and links that leave the program).
  std::function<Result<void>(std::string_view uri)> open_uri;
  // The program's one list of monitors (the desktop backend's, which also
  // holds monitors without an output of their own). When set, windows are
  // placed and centred by its bounds and work areas instead of the toolkit's
  // list; the scale factor stays the toolkit's, since it sizes the windows.
  std::function<std::vector<Monitor>()> monitors;
  // 32 x 32 RGBA window icon; empty for none.
  std::vector<std::uint8_t> window_icon_rgba;
  // Test-only: lets WebKitWebDriver drive the webviews (and turns on the
  // developer tools and loopback navigation). Never on in the shipped
  // program; see `webdriver_automation_requested`.
  bool webdriver_automation = false;
  // Test-only: the first request for the page of the window with this label
  // is left unanswered, as WebKit leaves a load it lost; empty for none.
  std::string unanswered_first_page_of;
};

// Connects to the display and builds the shell. Must be called on the thread
// that will call run(). Fails when no display can be opened.
Result<std::unique_ptr<Shell>> make_linux_shell(LinuxShellOptions options);

#ifdef NIMBREL_TEST_WEBDRIVER_SWITCH
// The test switch of the automation hook: the environment variable
// NIMBREL_TEST_WEBDRIVER set to exactly "1". Only test programs, built with
// NIMBREL_TEST_WEBDRIVER_SWITCH defined, have it; the shipped program cannot
// read it.
inline bool webdriver_automation_requested() {
  const char* value = std::getenv("NIMBREL_TEST_WEBDRIVER");
  return value != nullptr && std::string_view(value) == "1";
}
#endif

}  // namespace nimbrel
