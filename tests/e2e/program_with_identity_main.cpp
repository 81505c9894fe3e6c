// The shipped program with two differences: the identity service's address,
// the managed model service's API base (and a CA file to trust besides the
// system's) come from the environment, so an end-to-end test can sign in
// against the stand-in identity service and talk to a model on loopback, and
// the WebDriver test switch is on. The shipped program compiles its addresses
// in and reads no such variable.
//   NIMBREL_E2E_IDENTITY_URL   base address of the identity service
//   NIMBREL_E2E_SERVICE_API    optional API base of the managed model service
//   NIMBREL_E2E_CA_FILE        optional extra trust anchor
//   NIMBREL_TEST_WEBDRIVER=1   lets WebKitWebDriver drive the windows
#include <cstdlib>
#include <string>

#include "app/program.h"
#include "core/app.h"
#include "platform/linux_shell.h"

int main(int argc, char** argv) {
  nimbrel::ProgramTestHooks hooks;
  hooks.prepare = [](nimbrel::App& app) {
    if (const char* url = std::getenv("NIMBREL_E2E_IDENTITY_URL"); url != nullptr && *url != '\0') {
      app.endpoints().set("identity", url);
    }
    if (const char* api = std::getenv("NIMBREL_E2E_SERVICE_API"); api != nullptr && *api != '\0') {
      app.endpoints().set("service_api", api);
    }
    if (const char* ca = std::getenv("NIMBREL_E2E_CA_FILE"); ca != nullptr && *ca != '\0') {
      app.endpoints().set_ca_file(ca);
    }
  };
  hooks.webdriver_automation = nimbrel::webdriver_automation_requested();
  return nimbrel::run_program(argc, argv, std::move(hooks));
}
