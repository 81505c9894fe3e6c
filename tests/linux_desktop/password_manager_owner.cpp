/*
 * Claims the CLIPBOARD selection on an X connection of its own and answers other clients' requests
 * for it from a background thread. The constructor does all the setup and starts the thread last;
 * from then on serve() alone uses the connection, passing each request to answer(). The destructor
 * stops and joins the thread before it closes the display.
 */
#include "tests/linux_desktop/password_manager_owner.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace nimbrel::testing {

struct PasswordManagerOwner::Impl {
  Impl(const std::string& display_name, std::string text) : text_(std::move(text)) {
    display_ = XOpenDisplay(display_name.c_str());
    // Without a display no thread starts and owning_ stays false, and the destructor has nothing
    // to join or close.
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    hint_ = XInternAtom(display_, "x-kde-passwordManagerHint", False);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XSync(display_, False);
    // Asked back from the server, since XSetSelectionOwner itself does not report whether the
    // claim took effect.
    owning_ = XGetSelectionOwner(display_, clipboard_) == window_;
    thread_ = std::thread([this] { serve(); });
  }
  ~Impl() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  void serve() {
    while (!stop_) {
      // Drained before the poll: Xlib may already hold events it has read from the socket, and
      // poll would not wake for those.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      // The timeout bounds how long a set stop_ goes unnoticed to about 50 ms.
      poll(&fd, 1, 50);
    }
  }
  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = request.property;
    if (request.target == targets_) {
      const Atom list[] = {targets_, utf8_, hint_};
      XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), 3);
    } else if (request.target == utf8_ || request.target == hint_) {
      const std::string bytes = request.target == utf8_ ? text_ : std::string("secret");
      XChangeProperty(display_, request.requestor, request.property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    } else {
      // A property of None tells the requestor that the target is refused, so it does not wait for
      // data.
      reply.property = None;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
  }

  std::string text_;
  Display* display_ = nullptr;
  Window window_ = None;
  Atom clipboard_ = None, targets_ = None, utf8_ = None, hint_ = None;
  bool owning_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

PasswordManagerOwner::PasswordManagerOwner(const std::string& display_name, std::string text)
    : impl_(std::make_unique<Impl>(display_name, std::move(text))) {}
PasswordManagerOwner::~PasswordManagerOwner() = default;
bool PasswordManagerOwner::owning() const { return impl_->owning_; }

}  // namespace nimbrel::testing
