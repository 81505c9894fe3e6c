// The application context: static windows, policies, the embedded files and
// the command permissions of the pages.
#include <set>

#include <gtest/gtest.h>

#include "appcontext/app_context.h"

namespace nimbrel {
namespace {

// Built on the first call and then shared by the tests of this program, which can rely on it
// staying the same because it is handed out as const.
const ApplicationContext& context() {
  static const ApplicationContext c = *generate_app_context(embedded_assets());
  return c;
}

TEST(ApplicationContext, Identity) {
  EXPECT_EQ(context().product_name, "Nimbrel");
  EXPECT_EQ(context().version, "2.0.0");
  EXPECT_EQ(context().identifier, "com.nimbrel.app");
  // At four bytes per RGBA pixel, 4096 bytes are 1024 pixels, as in an icon of 32 by 32.
  EXPECT_EQ(context().default_icon_rgba.size(), 4096u);
  // ASSERT ends the test here if the data is short, because the next check reads its first four
  // bytes.
  ASSERT_GT(context().default_icon_png.size(), 8u);
  EXPECT_EQ(std::string(context().default_icon_png.begin(), context().default_icon_png.begin() + 4), "\x89PNG");
}

// Rows and windows are matched by index, so the order of the windows is checked along with their
// values.
TEST(ApplicationContext, StaticWindows) {
  struct Row {
    const char* label;
    const char* title;
    double w, h;
    bool transparent, on_top, skip_taskbar, shadow, center;
  };
  // The three escaped bytes in the last title are the UTF-8 form of an em dash.
  const Row rows[] = {
      {"main", "Nimbrel", 1, 1, false, false, true, true, false},
      {"overlay", "Nimbrel", 440, 152, true, true, true, false, false},
      {"welcome", "Welcome to Nimbrel", 820, 540, true, false, false, false, true},
      {"settings", "Nimbrel \xE2\x80\x94 Settings", 700, 600, true, false, false, false, true},
  };
  ASSERT_EQ(context().windows.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& w = context().windows[i];
    const auto& r = rows[i];
    EXPECT_EQ(w.label, r.label);
    EXPECT_EQ(w.title, r.title);
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.size.width, r.w);
    EXPECT_EQ(w.size.height, r.h);
    // The checks without a table column hold for all four windows: each starts hidden and without
    // decorations, yet is marked as focused.
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.decorations);
    EXPECT_FALSE(w.resizable);
    EXPECT_TRUE(w.focused);
    EXPECT_EQ(w.transparent, r.transparent) << r.label;
    EXPECT_EQ(w.always_on_top, r.on_top) << r.label;
    EXPECT_EQ(w.skip_taskbar, r.skip_taskbar) << r.label;
    EXPECT_EQ(w.shadow, r.shadow) << r.label;
    EXPECT_EQ(w.center, r.center) << r.label;
  }
}

TEST(ApplicationContext, IndexPageCarriesTheProductionPolicy) {
  auto page = context().asset("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->mime_type, "text/html");
  EXPECT_NE(page->bytes.find("<html"), std::string::npos);
  // Compared as one string, so a reordered directive or a changed space fails as well.
  EXPECT_EQ(page->content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; frame-src "
            "'none'; base-uri 'none'; form-action 'none'");
  // Lookup takes the exact path: "/" does not lead to the index page, and a missing leading slash
  // is not added.
  EXPECT_FALSE(context().asset("/").has_value());
  EXPECT_FALSE(context().asset("/missing.js").has_value());
  EXPECT_FALSE(context().asset("index.html").has_value());
}

TEST(EmbeddedAssets, EveryEntryIsFoundByItsPathAndUnpacksToItsSize) {
  const auto& table = embedded_assets();
  ASSERT_FALSE(table.entries.empty());
  for (const auto& entry : table.entries) {
    // Compares addresses, not contents. If two entries had the same path, find could return only
    // one of them and the other would fail here.
    EXPECT_EQ(table.find(entry.path), &entry) << entry.path;
    auto content = asset_content(entry);
    ASSERT_TRUE(content.has_value()) << entry.path;
    EXPECT_EQ(content->size(), entry.content_size);
    auto served = context().asset(entry.path);
    ASSERT_TRUE(served.has_value());
    // Both sides are true for a script or an image and false for a page, so the policy has to be
    // present on text/html entries and absent from the others.
    EXPECT_EQ(served->content_security_policy.empty(), std::string(entry.mime_type) != "text/html");
  }
}

TEST(EmbeddedAssets, CorruptDataIsAnErrorNotAPage) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  // Five bytes that are no brotli stream, declared to unpack to 100.
  EmbeddedAsset bad{"/x.js", "text/javascript", EmbeddedEncoding::brotli, junk, sizeof junk, 100};
  EXPECT_FALSE(asset_content(bad).has_value());
}

// Each key has to carry exactly one grant, which the ASSERT secures before grants[0] is read.
// Comparing sets leaves the order of the window labels open.
TEST(Permissions, ResolvedMap) {
  EXPECT_EQ(context().command_permissions.size(), 101u);
  const std::set<std::string> seven = {"controlbar", "hud", "main", "overlay", "settings", "toast", "welcome"};
  for (const auto& [key, grants] : context().command_permissions) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(std::set<std::string>(grants[0].windows.begin(), grants[0].windows.end()), seven);
  }
}

// The first four rows are commands the pages may use, the next four are commands refused to known
// local windows. Each of the last three changes one thing in the allowed row for hide and
// settings: the origin, the window, or the case of the label.
TEST(Permissions, Decisions) {
  struct Case {
    const char* key;
    const char* label;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:event|listen", "overlay", true, true},
      {"plugin:window|start_dragging", "welcome", true, true},
      {"plugin:window|hide", "settings", true, true},
      {"plugin:shell|open", "toast", true, true},
      {"plugin:window|close", "settings", true, false},
      {"plugin:window|minimize", "welcome", true, false},
      {"plugin:window|set_title", "overlay", true, false},
      {"plugin:global-shortcut|register", "settings", true, false},
      {"plugin:window|hide", "settings", false, false},   // remote page
      {"plugin:window|hide", "devtools", true, false},    // unknown window
      {"plugin:window|hide", "Settings", true, false},    // labels match exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(context().shell_command_allowed(c.key, c.label, c.local), c.allowed) << c.key << " " << c.label;
  }
  // "hud" is not one of the four static windows, so being known does not depend on that list.
  EXPECT_TRUE(context().known_window("hud"));
  EXPECT_FALSE(context().known_window("other"));
}

}  // namespace
}  // namespace nimbrel
