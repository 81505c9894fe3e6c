// Used while the build has no real desktop backend: the normal mode then
// ends with the build failure that start-up reports.
#include "platform/backend.h"

namespace nimbrel {

Result<PlatformBackends> open_platform_backends() {
  return fail("this build has no desktop backend");
}

}  // namespace nimbrel
