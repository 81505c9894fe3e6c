// Capture of the whole screen in $DISPLAY, as a shake takes it: the
// program's capture_display_at beside a minimal reference (one XShm segment
// made once, XShmGetImage, the rows copied out). Prints the median of 15
// captures of each, in milliseconds.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "capture/screen_capture.h"
#include "platform/linux_desktop.h"

namespace {

template <class F>
double median_ms(F capture) {
  std::vector<double> times;
  for (int i = 0; i < 15; ++i) {
    const auto start = std::chrono::steady_clock::now();
    capture();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  std::freopen("/dev/null", "w", stderr);  // the capture's progress lines
  auto desktop = nimbrel::make_linux_desktop();
  if (!desktop) return 1;
  const double program = median_ms([&] {
    if (!nimbrel::capture_display_at(**desktop, 1, 1, 350)) std::exit(1);
  });

  Display* d = XOpenDisplay(nullptr);
  const int screen = DefaultScreen(d);
  const auto w = static_cast<unsigned>(DisplayWidth(d, screen)), h = static_cast<unsigned>(DisplayHeight(d, screen));
  XShmSegmentInfo info{};
  XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &info, w, h);
  info.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * h, IPC_CREAT | 0600);
  info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  XShmAttach(d, &info);
  XSync(d, False);
  shmctl(info.shmid, IPC_RMID, nullptr);
  const double reference = median_ms([&] {
    XShmGetImage(d, DefaultRootWindow(d), image, 0, 0, AllPlanes);
    std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4);
    for (unsigned y = 0; y < h; ++y) {
      std::memcpy(pixels.data() + std::size_t{y} * w * 4, image->data + std::size_t{y} * image->bytes_per_line,
                  std::size_t{w} * 4);
    }
  });
  std::printf("%.2f %.2f\n", program, reference);
  return 0;
}
