/*
 * Opens the X11 desktop and answers the requests that need little or no X work. Opening checks one
 * connection for the extensions, starts the clipboard on the same display name, and builds the
 * object last, so a failed step leaves no half-made desktop. Clipboard calls go to the clipboard
 * object without x_mutex_; the destructor and the selection-owner query use the shared display and
 * take that lock. Opening targets, credentials, folders and children are handed to free functions,
 * a path being turned into a file URI first.
 */
#include "platform/linux/linux_desktop.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <filesystem>

#include <fmt/core.h>

#include "platform/linux/secret_store.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux_desktop.h"
#include "platform/open_uri.h"

namespace nimbrel {

Result<std::unique_ptr<Desktop>> make_linux_desktop(std::string_view display_name) {
  auto desktop = LinuxDesktop::open(std::string(display_name));
  if (!desktop) return fail(desktop.error());
  return std::unique_ptr<Desktop>(std::move(*desktop));
}

SessionKind session_kind_from_environment() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  // An empty WAYLAND_DISPLAY counts as unset. Either variable is enough: WAYLAND_DISPLAY=wayland-0
  // gives wayland even when XDG_SESSION_TYPE says x11.
  if ((wayland != nullptr && *wayland != '\0') || (type != nullptr && std::string_view(type) == "wayland")) {
    return SessionKind::wayland;
  }
  return SessionKind::x11;
}

Result<std::unique_ptr<LinuxDesktop>> LinuxDesktop::open(std::string display_name) {
  auto display = x11::open_display(display_name);
  if (!display) return fail(display.error());
  Display* d = display->get();
  int event = 0;
  int error = 0;
  int opcode = 0;
  // Only the opcode is kept, since XInput 2 events are recognised by it; event and error are
  // overwritten by the XFIXES query below.
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
    return fail("The X server has no XInput extension");
  }
  // In and out values: they must hold the version we ask for (2.0) before the call, and the server
  // writes its own answer over them.
  int major = 2;
  int minor = 0;
  if (XIQueryVersion(d, &major, &minor) != Success) return fail("The X server has no XInput 2");
  int xtest_event = 0;
  int xtest_error = 0;
  int xtest_major = 0;
  int xtest_minor = 0;
  if (!XTestQueryExtension(d, &xtest_event, &xtest_error, &xtest_major, &xtest_minor)) {
    return fail("The X server has no XTEST extension");
  }
  if (!XFixesQueryExtension(d, &event, &error)) return fail("The X server has no XFIXES extension");

  // Must run before display_name is moved into the object below. On failure the local display
  // still owns the connection.
  auto clipboard = X11Clipboard::start(display_name);
  if (!clipboard) return fail(clipboard.error());

  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<LinuxDesktop> out(new LinuxDesktop());
  out->display_name_ = std::move(display_name);
  out->root_ = DefaultRootWindow(d);
  out->xi_opcode_ = opcode;
  out->display_ = std::move(*display);
  out->clipboard_ = std::move(*clipboard);
  out->session_ = session_kind_from_environment();
  return out;
}

LinuxDesktop::~LinuxDesktop() {
  // The body runs before the members are destroyed, so display_ is still open here. Held keys go
  // up first, because a held code may also be a borrowed one and should be released while it still
  // has its symbol.
  std::lock_guard lock(x_mutex_);
  release_held_keys();
  restore_borrowed_keys();
}

// ---- clipboard: the clipboard thread does the work ----

Result<std::optional<std::string>> LinuxDesktop::clipboard_text() { return clipboard_->text(); }
Result<std::optional<RgbaImage>> LinuxDesktop::clipboard_image() { return clipboard_->image(); }
Result<std::optional<std::vector<std::string>>> LinuxDesktop::clipboard_files() { return clipboard_->files(); }
Result<void> LinuxDesktop::set_clipboard_text(std::string_view text) { return clipboard_->set_text(text); }
Result<void> LinuxDesktop::set_clipboard_image(const RgbaImage& image) { return clipboard_->set_image(image); }
Result<void> LinuxDesktop::set_clipboard_files(const std::vector<std::string>& paths) {
  return clipboard_->set_files(paths);
}
Result<void> LinuxDesktop::clear_clipboard() { return clipboard_->clear(); }
std::uint64_t LinuxDesktop::clipboard_change_count() { return clipboard_->change_count(); }
std::uint32_t LinuxDesktop::clipboard_format_count() { return clipboard_->format_count(); }
bool LinuxDesktop::clipboard_text_secret() { return clipboard_->text_secret(); }
Result<void> LinuxDesktop::set_clipboard_secret_text(std::string_view text) {
  return clipboard_->set_text(text, /*secret=*/true);
}

using Selection = X11Clipboard::Selection;
Result<std::optional<std::string>> LinuxDesktop::primary_text() { return clipboard_->text(Selection::primary); }
bool LinuxDesktop::primary_text_secret() { return clipboard_->text_secret(Selection::primary); }
Result<void> LinuxDesktop::set_primary_text(std::string_view text, bool secret) {
  return clipboard_->set_text(text, secret, Selection::primary);
}
Result<void> LinuxDesktop::clear_primary() { return clipboard_->clear(Selection::primary); }

bool LinuxDesktop::primary_held_by(WindowId window) {
  std::lock_guard lock(x_mutex_);
  Display* d = display_.get();
  x11::ErrorTrap trap(d);
  const Window owner = XGetSelectionOwner(d, XA_PRIMARY);
  // Without this test, no owner and a zero window would both mask to 0 below and count as a match.
  if (owner == None || window == 0) return false;
  // A program often holds its selections with a window of its own other than
  // the one it shows (a child, or an unmapped helper window): the client
  // part of the XIDs tells whose windows both are.
  const unsigned long client = ~x11::resource_id_mask(d);
  // With a mask of 0x1fffff, owner 0x2400007 and window 0x2400001 both reduce to 0x2400000 and
  // match; window 0x2600003 reduces to 0x2600000 and does not.
  return (owner & client) == (static_cast<Window>(window) & client);
}

// ---- opening, credentials, children, facts ----

namespace {

bool has_scheme(std::string_view target) {
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"; one letter
  // before the colon is no scheme here.
  const auto colon = target.find(':');
  // "C:/x" has its colon at 1 and is taken as a path, "mailto:a" has it at 6 and goes on. In
  // "dir/a:b" the slash before the colon fails the loop below.
  if (colon == std::string_view::npos || colon < 2) return false;
  if (!std::isalpha(static_cast<unsigned char>(target[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(target[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string file_uri(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

Result<void> LinuxDesktop::open_default(std::string_view target) {
  if (has_scheme(target)) return open_uri_with_default_app(target);
  std::error_code ec;
  // A relative path is resolved against the working directory. The normalising below only edits
  // the text, so "." and ".." go without a look at the disk or at symbolic links.
  auto path = std::filesystem::absolute(std::filesystem::path(std::string(target)), ec);
  if (ec) return fail(ec.message());
  return open_uri_with_default_app(file_uri(path.lexically_normal().string()));
}

Result<std::optional<std::string>> LinuxDesktop::credential_get(std::string_view service, std::string_view key) {
  return linux_credential_get(service, key);
}
Result<void> LinuxDesktop::credential_set(std::string_view service, std::string_view key, std::string_view secret) {
  return linux_credential_set(service, key, secret);
}
Result<void> LinuxDesktop::credential_delete(std::string_view service, std::string_view key) {
  return linux_credential_delete(service, key);
}

Result<std::unique_ptr<ChildProcess>> LinuxDesktop::start_child(const ChildSpec& spec) {
  return start_linux_child(spec, &launcher_);
}

std::optional<std::string> LinuxDesktop::known_folder(KnownFolder folder) { return linux_known_folder(folder); }

std::string LinuxDesktop::os_name() { return "linux"; }

PlatformFacts LinuxDesktop::platform_facts() {
  // The documents lookup is empty only when no home folder is found, so both fallbacks apply
  // together and give /home/user and /home/user/Documents.
  const std::string home = linux_known_folder(KnownFolder::profile).value_or("/home/user");
  const std::string documents = linux_known_folder(KnownFolder::documents).value_or(home + "/Documents");
  const char* current_desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return linux_platform_facts(home, documents, current_desktop != nullptr ? current_desktop : "");
}

std::string LinuxDesktop::arch() {
  utsname name{};
  // A failed call still has to answer something, so it names x86_64. Otherwise only "arm64" is
  // renamed; a machine such as "armv7l" passes through unchanged.
  if (uname(&name) != 0) return "x86_64";
  std::string machine = name.machine;
  if (machine == "arm64") return "aarch64";
  return machine;
}

}  // namespace nimbrel
