// Alone in its file, and included last: Xlib's internal header defines
// macros (min, max, Data) that must reach no other code.
#include "platform/linux/x11_display.h"

#include <X11/Xlibint.h>

namespace nimbrel::x11 {

unsigned long resource_id_mask(Display* display) { return display->resource_mask; }

}  // namespace nimbrel::x11
