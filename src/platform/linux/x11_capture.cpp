// Monitors from RandR (1.5 monitor objects, the whole screen otherwise) and
// capture of one monitor as RGBA, through a shared-memory image when the
// server offers MIT-SHM, through XGetImage otherwise.
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "platform/linux/linux_desktop.h"

namespace nimbrel {

namespace {

// Xft.dpi of the resource database, as the toolkits read it; 96 is 1.0.
double scale_factor(Display* d) {
  const char* resources = XResourceManagerString(d);
  if (resources == nullptr) return 1.0;
  XrmDatabase db = XrmGetStringDatabase(resources);
  if (db == nullptr) return 1.0;
  double scale = 1.0;
  char* type = nullptr;
  XrmValue value{};
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr) {
    const double dpi = std::strtod(value.addr, nullptr);
    if (dpi > 0) scale = dpi / 96.0;
  }
  XrmDestroyDatabase(db);
  return scale;
}

Rect intersect(const Rect& a, const Rect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return Rect{};
  return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
              static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

// The screen as it is now: the root window's size follows RandR when a
// monitor comes or goes, while Xlib's DisplayWidth keeps the size the
// connection started with.
Rect screen_rect(Display* d, Window root) {
  Window root_return = None;
  int x = 0;
  int y = 0;
  unsigned int width = 0;
  unsigned int height = 0;
  unsigned int border = 0;
  unsigned int depth = 0;
  if (!XGetGeometry(d, root, &root_return, &x, &y, &width, &height, &border, &depth)) {
    const int screen = DefaultScreen(d);
    return Rect{0, 0, static_cast<std::uint32_t>(DisplayWidth(d, screen)),
                static_cast<std::uint32_t>(DisplayHeight(d, screen))};
  }
  return Rect{0, 0, width, height};
}

// The window manager's work area of the current desktop (_NET_WORKAREA).
std::optional<Rect> work_area(Display* d, Window root) {
  auto areas = x11::get_longs(d, root, x11::atom(d, "_NET_WORKAREA"), XA_CARDINAL);
  if (areas.size() < 4) return std::nullopt;
  std::size_t desktop = x11::get_long(d, root, x11::atom(d, "_NET_CURRENT_DESKTOP"), XA_CARDINAL).value_or(0);
  if ((desktop + 1) * 4 > areas.size()) desktop = 0;
  const auto* a = &areas[desktop * 4];
  return Rect{static_cast<std::int32_t>(static_cast<long>(a[0])), static_cast<std::int32_t>(static_cast<long>(a[1])),
              static_cast<std::uint32_t>(a[2]), static_cast<std::uint32_t>(a[3])};
}

struct ShiftOf {
  int shift = 0;
  int bits = 0;
};
ShiftOf shift_of(unsigned long mask) {
  ShiftOf out;
  if (mask == 0) return out;
  while ((mask & 1UL) == 0) {
    mask >>= 1;
    ++out.shift;
  }
  while ((mask & 1UL) != 0) {
    mask >>= 1;
    ++out.bits;
  }
  return out;
}

std::uint8_t channel(unsigned long pixel, ShiftOf s) {
  if (s.bits == 0) return 0;
  const unsigned long v = (pixel >> s.shift) & ((1UL << s.bits) - 1);
  if (s.bits >= 8) return static_cast<std::uint8_t>(v >> (s.bits - 8));
  return static_cast<std::uint8_t>((v * 255) / ((1UL << s.bits) - 1));
}

// Whether the image's pixels are 32-bit little-endian words with 8-bit blue,
// green and red from the lowest byte up: the byte order BGRX, as nearly every
// true-colour X server keeps its screen.
bool is_bgrx(const XImage* image) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->blue_mask == 0xFFu &&
         image->green_mask == 0xFF00u && image->red_mask == 0xFF0000u;
}

// The server's pixels as they are (BGRX rows, copied out of the server's
// buffer), or converted to RGBA for any other visual.
RgbaImage to_image(const XImage* image) {
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(image->width);
  out.height = static_cast<std::uint32_t>(image->height);
  const std::size_t row = std::size_t{out.width} * 4;
  if (is_bgrx(image)) {
    out.layout = PixelLayout::bgrx;
    out.pixels.resize(row * out.height);
    const auto* src = reinterpret_cast<const std::uint8_t*>(image->data);
    if (static_cast<std::size_t>(image->bytes_per_line) == row) {
      std::memcpy(out.pixels.data(), src, row * out.height);
    } else {
      for (std::uint32_t y = 0; y < out.height; ++y) {
        std::memcpy(out.pixels.data() + y * row, src + std::size_t(y) * image->bytes_per_line, row);
      }
    }
    return out;
  }
  out.pixels.resize(row * out.height);
  const ShiftOf r = shift_of(image->red_mask);
  const ShiftOf g = shift_of(image->green_mask);
  const ShiftOf b = shift_of(image->blue_mask);
  std::uint8_t* dst = out.pixels.data();
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(const_cast<XImage*>(image), x, y);
      *dst++ = channel(pixel, r);
      *dst++ = channel(pixel, g);
      *dst++ = channel(pixel, b);
      *dst++ = 0xFF;
    }
  }
  return out;
}

struct ImageDeleter {
  void operator()(XImage* image) const {
    if (image != nullptr) XDestroyImage(image);
  }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

}  // namespace

// A shared-memory image attached to the server; detached and freed when it
// goes. Kept between captures: making, attaching and removing a segment
// costs more than the copy itself.
class ShmImage {
 public:
  ShmImage(Display* d, unsigned int width, unsigned int height) : display_(d) {
    const int screen = DefaultScreen(d);
    image_ = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned int>(DefaultDepth(d, screen)),
                             ZPixmap, nullptr, &info_, width, height);
    if (image_ == nullptr) return;
    info_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (info_.shmid < 0) return;
    void* address = shmat(info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) return;
    info_.shmaddr = image_->data = static_cast<char*>(address);
    info_.readOnly = False;
    x11::ErrorTrap trap(d);
    XShmAttach(d, &info_);
    attached_ = trap.sync_error() == 0;
    // The segment goes away once both sides have detached.
    shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  ~ShmImage() {
    if (attached_) {
      XShmDetach(display_, &info_);
      XSync(display_, False);
    }
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
    if (info_.shmid >= 0 && !attached_) shmctl(info_.shmid, IPC_RMID, nullptr);
    if (image_ != nullptr) {
      image_->data = nullptr;  // not malloc'ed; shmdt released it
      XDestroyImage(image_);
    }
  }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  bool ready() const { return attached_; }
  XImage* image() const { return image_; }
  // Held from the request that fills the segment until its pixels are
  // copied out, so that no other capture overwrites them meanwhile.
  std::mutex& in_use() { return in_use_; }

 private:
  Display* display_;
  XShmSegmentInfo info_{0, -1, nullptr, False};
  XImage* image_ = nullptr;
  bool attached_ = false;
  std::mutex in_use_;
};

void ShmImageDeleter::operator()(ShmImage* image) const { delete image; }

// The one place that asks the server for the monitor list; the shake's
// capture, placement and the tools all use what it returns.
std::vector<Monitor> LinuxDesktop::query_monitors() {
  // Every request here waits for its reply, and a failed one answers
  // nothing (our connection's errors never end the process), so no error
  // trap and its two extra round trips are needed.
  Display* d = display_.get();
  const double scale = scale_factor(d);
  const auto area = work_area(d, root_);
  std::vector<Monitor> out;
  int count = 0;
  int event = 0;
  int error = 0;
  XRRMonitorInfo* list = XRRQueryExtension(d, &event, &error) ? XRRGetMonitors(d, root_, True, &count) : nullptr;
  for (int i = 0; list != nullptr && i < count; ++i) {
    Monitor m;
    m.name = x11::atom_name(d, list[i].name);
    m.bounds = Rect{list[i].x, list[i].y, static_cast<std::uint32_t>(list[i].width),
                    static_cast<std::uint32_t>(list[i].height)};
    m.primary = list[i].primary != 0;
    m.scale_factor = scale;
    m.work_area = area ? intersect(m.bounds, *area) : m.bounds;
    if (m.work_area.width == 0) m.work_area = m.bounds;
    out.push_back(std::move(m));
  }
  if (list != nullptr) XRRFreeMonitors(list);
  if (out.empty()) {
    Monitor m;
    m.name = "screen";
    m.bounds = screen_rect(d, root_);
    m.primary = true;
    m.scale_factor = scale;
    m.work_area = area ? intersect(m.bounds, *area) : m.bounds;
    if (m.work_area.width == 0) m.work_area = m.bounds;
    out.push_back(std::move(m));
  }
  // The primary monitor first, as the other backends list them.
  std::stable_partition(out.begin(), out.end(), [](const Monitor& m) { return m.primary; });
  if (std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; })) out.front().primary = true;
  return out;
}

std::vector<Monitor> LinuxDesktop::monitors() {
  std::lock_guard lock(x_mutex_);
  return query_monitors();
}

Result<RgbaImage> LinuxDesktop::capture_monitor(const Monitor& monitor, const std::function<void()>& held) {
  // The connection is given back as soon as the server has answered: the
  // pixels are copied out of the segment (or the image) without it, so the
  // shell's requests (placing the overlay) do not wait for the copy.
  std::unique_lock lock(x_mutex_);
  Display* d = display_.get();
  // Only the part of the monitor that lies on the screen can be read.
  const Rect area = intersect(monitor.bounds, screen_rect(d, root_));
  if (area.width == 0 || area.height == 0) return fail("The monitor lies outside the screen");
  // Where our own windows show now; the picture leaves them out. (A window
  // that goes meanwhile answers nothing: no error trap is needed.)
  const std::vector<Rect> ours = own_window_areas(shown_windows_front_to_back());
  const auto left_out = [&](RgbaImage image) {
    paint_out_areas(image, area.x, area.y, ours);
    return image;
  };

  if (XShmQueryExtension(d)) {
    // One segment per monitor size, made at the first capture of that size.
    auto& shm = shm_images_[{area.width, area.height}];
    if (!shm) shm.reset(new ShmImage(d, area.width, area.height));
    if (shm->ready()) {
      std::unique_lock segment(shm->in_use());
      // The request waits for its reply; an error makes it answer False.
      if (XShmGetImage(d, root_, shm->image(), area.x, area.y, AllPlanes)) {
        // The segment holds the screen now; it stays ours until the pixels
        // are copied out.
        lock.unlock();
        if (held) held();
        return left_out(to_image(shm->image()));
      }
    }
  }
  ImagePtr image;
  {
    x11::ErrorTrap trap(d);
    image.reset(XGetImage(d, root_, area.x, area.y, area.width, area.height, AllPlanes, ZPixmap));
    if (const int code = trap.sync_error(); code != 0 || !image) {
      return fail(fmt::format("Cannot capture the screen: {}", code != 0 ? trap.describe(code) : "no image"));
    }
  }
  lock.unlock();
  if (held) held();
  return left_out(to_image(image.get()));
}

}  // namespace nimbrel
