// The setup hook's operation log for the three kinds of start, its failures,
// the tray menu and its handler, and the shell commands through the real
// command table.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/command_table.h"
#include "app/command_list.h"
#include "app/startup.h"
#include "fake_app.h"
#include "notice/current_update.h"
#include "settings/data_folder.h"
#include "setup/clipboard_baseline.h"
#include "setup/setup_app.h"
#include "setup/shell_commands.h"
#include "setup/tray.h"
#include "stub_server.h"
#include "windows/windows.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeApp;
using testing::monitor_at;
using testing::op;

// Runs the setup hook, the tray and the shell commands on the fake platform and compares the
// operations that the fakes logged. The fixtures start the event loop, add the program's windows,
// let the loop settle and clear the log, so a test sees just what its own action caused. Setup
// runs setup_app on the loop thread with replaceable dependencies, while ShellCommands sends calls
// from a named window through the real command table. The current update is shared by the whole
// process and is reset around each fixture test. Sleeps on the manual clock end when a test
// advances it.
const json kPlainMenu = json::array({{{"enabled", true}, {"id", "settings"}, {"text", "Settings\u2026"}},
                                     {{"enabled", true}, {"id", "quit"}, {"text", "Quit Nimbrel"}}});

// The order is part of the check: the window is shown, then unminimized, then focused. Setup and
// the signed-out commands are both held to this list.
std::vector<json> welcome_shown() {
  return {op("window.show", {{"label", "welcome"}}), op("window.unminimize", {{"label", "welcome"}}),
          op("window.focus", {{"label", "welcome"}})};
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_current_update_for_testing();
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders. Leftovers under the same name are removed before use.
    dir = std::filesystem::temp_directory_path() /
          ("nimbrel-setup-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    fake.desktop.set_known_folder(KnownFolder::roaming_app_data, dir.string());
    // The work area ends 40 above the bottom of the monitor, and the expected position of the
    // notice depends on these sizes.
    fake.desktop.set_monitors({monitor_at(Rect{0, 0, 1920, 1080}, 1.0, Rect{0, 0, 1920, 1040})});
    // A loopback address keeps the update check of these tests on this machine. The test that
    // needs an answer sets its own server instead.
    fake.app->endpoints().set("update_site", "http://127.0.0.1:9");
    // The program's own window-event handling (the welcome rule and the notice).
    fake.shell.set_window_event_handler(
        [this](const std::string& label, WindowEvent& event) { on_window_event(*fake.app, label, event); });
    // The handler above is in place before the loop starts, so no window event can miss it.
    // FakeApp's destructor ends this loop and joins the thread.
    fake.loop = std::thread([this] { fake.shell.run(nullptr, nullptr); });
    while (!fake.shell.running()) std::this_thread::sleep_for(1ms);
    for (auto label : {"overlay", "welcome", "settings"}) fake.add_window(label);
    fake.settle();
    // Making the windows is logged too, and those entries would spoil the exact comparisons in the
    // tests.
    fake.log.clear();
    deps.tray_icon_png = [] { return std::vector<std::uint8_t>{1, 2, 3}; };
    // The flag is read when setup asks, not when the fixture is built, so a test can change it
    // before run_setup(). It is atomic because the question comes from another thread.
    deps.is_signed_in = [this](App&) { return signed_in.load(); };
  }
  void TearDown() override {
    reset_current_update_for_testing();
    std::filesystem::remove_all(dir);
  }

  // The hook runs on the loop thread, as it writes to a local result that is read once
  // run_on_loop() has returned. Settling afterwards lets work that setup queued reach the log
  // before a test compares it.
  Result<void> run_setup() {
    Result<void> result;
    fake.shell.run_on_loop([&] { result = setup_app(*fake.app, deps); });
    fake.settle();
    return result;
  }
  // The log without the listener's start, which its own thread records.
  std::vector<json> ops() { return fake.ops_without({"input.listen"}); }
  // Each call opens the same directory anew, so a test sees what setup left on disk rather than
  // something held in memory.
  DataFolder folder() { return DataFolder(folder_lookup_from(fake.desktop)); }

  FakeApp fake;
  std::filesystem::path dir;
  SetupDeps deps;
  std::atomic<bool> signed_in{true};
};

TEST_F(Setup, FirstStartOfTheVersionShowsTheWelcome) {
  ASSERT_TRUE(run_setup());
  std::vector<json> expected = {op("tray.set", {{"id", "main"}, {"tooltip", "Nimbrel"}, {"items", kPlainMenu}})};
  for (auto& o : welcome_shown()) expected.push_back(o);
  EXPECT_EQ(ops(), expected);
  // The listener starts on its own thread, so its start is waited for here and left out of the
  // ordered log.
  EXPECT_TRUE(fake.desktop.wait_for_listener(10s));
  EXPECT_EQ(fake.shell.tray()->icon_png, (std::vector<std::uint8_t>{1, 2, 3}));
  // The check answers true when the version has not been recorded yet, so false means that setup
  // recorded it.
  EXPECT_FALSE(folder().check_welcome_version("2.0.0")) << "the version is recorded as shown";
}

TEST_F(Setup, LaterStartShowsTheNoticeForThreeSeconds) {
  // Asking also records the version, so this one call puts the folder in the state that an earlier
  // start would have left.
  ASSERT_TRUE(folder().check_welcome_version("2.0.0"));  // an earlier start showed the welcome
  ASSERT_TRUE(run_setup());
  // The notice is created hidden, moved and then shown, so it never appears in the wrong place.
  // Its corner at 1548, 924 lies 372 from the right edge of the work area and 116 above its bottom
  // at 1040.
  EXPECT_EQ(ops(), (std::vector<json>{
                       op("tray.set", {{"id", "main"}, {"tooltip", "Nimbrel"}, {"items", kPlainMenu}}),
                       op("window.create", {{"label", "toast"}, {"url", "index.html"}, {"visible", false}}),
                       op("window.move", {{"label", "toast"}, {"x", 1548}, {"y", 924}}),
                       op("window.show", {{"label", "toast"}}),
                   }));
  EXPECT_FALSE(fake.shell.window("welcome")->visible);
  // Two sleepers: the notice's 3 s and the update loop's first 5 s.
  ASSERT_TRUE(fake.clock.wait_for_sleepers(2));
  fake.clock.advance(3s);
  // The close is carried out by other threads after the clock has moved, so the test polls instead
  // of looking once.
  EXPECT_TRUE(FakeApp::eventually([&] { return !fake.shell.window("toast"); }));
  EXPECT_FALSE(fake.shell.window("welcome")->visible);
}

TEST_F(Setup, SignedOutStartShowsTheWelcomeAndStillRecordsTheVersion) {
  signed_in = false;
  ASSERT_TRUE(run_setup());  // first start, signed out
  fake.log.clear();
  // A second App on the same data folder: a later start, still signed out.
  {
    // The first run has already recorded the version, so only being signed out can bring up the
    // welcome here instead of the notice. The block ends this App and its threads before the
    // folder is checked again.
    FakeApp later;
    later.desktop.set_known_folder(KnownFolder::roaming_app_data, dir.string());
    later.app->endpoints().set("update_site", "http://127.0.0.1:9");
    later.start_loop();
    for (auto label : {"overlay", "welcome", "settings"}) later.add_window(label);
    later.settle();
    later.log.clear();
    Result<void> result;
    later.shell.run_on_loop([&] { result = setup_app(*later.app, deps); });
    later.settle();
    ASSERT_TRUE(result);
    std::vector<json> expected = {op("tray.set", {{"id", "main"}, {"tooltip", "Nimbrel"}, {"items", kPlainMenu}})};
    for (auto& o : welcome_shown()) expected.push_back(o);
    EXPECT_EQ(later.ops_without({"input.listen"}), expected);
    EXPECT_FALSE(later.shell.window("toast"));
  }
  EXPECT_FALSE(folder().check_welcome_version("2.0.0"));
}

TEST_F(Setup, TrayFailuresEndSetupBeforeAnythingElse) {
  // The failure is set for one call, so it is used up by the first run and the second run fails
  // for its own reason, the missing icon.
  fake.shell.failures().set("tray.set", "no tray host", 1);
  EXPECT_EQ(run_setup(), fail("no tray host"));
  deps.tray_icon_png = nullptr;
  EXPECT_EQ(run_setup(), fail("the application has no default window icon"));
  // Neither run logged a window operation or started the listener, which shows that the tray comes
  // first and that its failure ends setup.
  EXPECT_TRUE(ops().empty());
  EXPECT_FALSE(fake.desktop.listening());
}

TEST_F(Setup, TheListenerGetsTheShakeSettingsOfTheStart) {
  auto config = folder().load_config();
  // The five values all differ, so two settings passed in the wrong order would show up below.
  // They are saved before setup runs because setup reads them from the folder.
  config.reversal_threshold = 5;
  config.window_ms = 900;
  config.cooldown_ms = 1234;
  config.min_displacement = 44;
  config.capture_radius = 222;
  ASSERT_TRUE(folder().save_config_default(config));
  fake.desktop.user_sets_clipboard_text("  copied text \n");
  std::mutex mutex;
  std::optional<ShakeSettings> got;
  std::atomic<bool> refreshing{false};
  // This replacement runs on a thread of the App while the test polls for the result, so both
  // sides take the mutex.
  deps.run_mouse_listener = [&](App&, ShakeSettings s, std::stop_token) {
    std::lock_guard lock(mutex);
    got = s;
  };
  deps.run_token_refresh_loop = [&](App&, std::stop_token stop) {
    refreshing = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The condition is never true, so only a stop request ends the wait. That keeps the loop alive
    // like a real one and still lets the App join its thread at the end.
    cv.wait(lock, stop, [] { return false; });
  };
  ASSERT_TRUE(run_setup());
  // The baseline holds the text without the white space around it, together with the change count
  // at the start.
  EXPECT_EQ(clipboard_baseline().text, "copied text");
  EXPECT_EQ(clipboard_baseline().change_count, fake.desktop.clipboard_change_count());
  ASSERT_TRUE(FakeApp::eventually([&] {
    std::lock_guard lock(mutex);
    return got.has_value();
  }));
  EXPECT_EQ(got->reversal_threshold, 5u);
  EXPECT_EQ(got->window_ms, 900u);
  EXPECT_EQ(got->cooldown_ms, 1234u);
  EXPECT_EQ(got->min_displacement, 44);
  EXPECT_EQ(got->capture_radius, 222u);
  EXPECT_TRUE(FakeApp::eventually([&] { return refreshing.load(); }));
}

TEST_F(Setup, AListenerThatCannotStartReportsItself) {
  fake.desktop.failures().set("input.listen", "no input access", 1);
  ::testing::internal::CaptureStderr();
  // Setup still succeeds, because the listener fails later on its own thread and can report that
  // only through the event and the error output. The capture has to begin before this call or the
  // line could be lost.
  ASSERT_TRUE(run_setup());
  ASSERT_TRUE(FakeApp::eventually([&] {
    for (auto& e : fake.shell.events()) {
      if (e.name == "shake-listener-error") return true;
    }
    return false;
  }));
  // The output is read as soon as the event has been seen, so this relies on the line being
  // written before the event is sent.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Nimbrel] Mouse listener failed to start: no input access\n");
  for (auto& e : fake.shell.events()) {
    if (e.name == "shake-listener-error") {
      EXPECT_EQ(e.payload, "no input access");
    }
  }
}

TEST_F(Setup, TheUpdateLoopAnnouncesThroughTheTrayAndTheNotice) {
  using testing::StubReply;
  auto server = testing::StubServer::start(
      StubReply::full(200, {{"Content-Type", "application/json"}}, R"({"version":"2.1.0","notes":"New"})"));
  // The address has to be set before setup starts the update loop, which otherwise would ask the
  // address given by the fixture.
  fake.app->endpoints().set("update_site", server->base_url());
  ASSERT_TRUE(run_setup());  // first start: welcome, no notice
  // Only the update loop sleeps here, as a first start opens no notice. Advancing before it sleeps
  // would make its 5 s count from the later time.
  ASSERT_TRUE(fake.clock.wait_for_sleepers(1));
  fake.log.clear();
  fake.clock.advance(5s);
  // The announcement goes to the tray, the event and then the notice: once
  // the notice's window exists, the other two are done.
  ASSERT_TRUE(FakeApp::eventually([&] { return fake.shell.window("toast").has_value(); }));
  fake.settle();
  auto tray = fake.shell.tray();
  // The update item goes in front of the two fixed ones, giving three. The icon checked below must
  // survive the change of menu.
  ASSERT_EQ(tray->items.size(), 3u);
  EXPECT_EQ(tray->items[0].id, "update");
  EXPECT_EQ(tray->items[0].text, "Download update 2.1.0");
  EXPECT_EQ(tray->icon_png, (std::vector<std::uint8_t>{1, 2, 3}));
  auto events = fake.shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "update-available");
  // The mouse listener's thread records its start whenever it gets to run,
  // which on a busy machine can be after the clear above.
  ASSERT_FALSE(ops().empty());
  EXPECT_EQ(ops()[0]["op"], "tray.set");

  // The tray's update item opens the download page.
  fake.log.clear();
  fake.shell.user_clicks_tray("update");
  fake.settle();
  // The click passes through the tray handler that setup installed, so this covers the way from
  // the menu item to the opened page.
  EXPECT_EQ(fake.log.entries(),
            (std::vector<json>{op("open", {{"target", server->base_url() + "/downloads/nimbrel-setup.exe"}})}));
}

TEST(Tray, MenuAndRefresh) {
  EXPECT_EQ(build_tray_menu(std::nullopt).size(), 2u);
  auto with = build_tray_menu(std::string("2.1.0"));
  ASSERT_EQ(with.size(), 3u);
  EXPECT_EQ(with[0].text, "Download update 2.1.0");
  EXPECT_EQ(with[1].text, "Settings\u2026");
  EXPECT_EQ(with[2].text, "Quit Nimbrel");

  FakeApp fake;
  ::testing::internal::CaptureStderr();
  // An update can be announced before the tray exists, and that must be neither an error nor a
  // logged operation.
  refresh_tray_menu(*fake.app, "2.1.0");  // no tray yet: nothing at all
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fake.log.entries().empty());

  ASSERT_TRUE(app_tray(*fake.app)->create({9}));
  // One failure is set, so the first refresh reports it and leaves the old menu of two items, and
  // the next refresh goes through.
  fake.shell.failures().set("tray.set", "busy", 1);
  ::testing::internal::CaptureStderr();
  refresh_tray_menu(*fake.app, "2.1.0");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[tray] menu not updated: busy\n");
  EXPECT_EQ(fake.shell.tray()->items.size(), 2u);
  refresh_tray_menu(*fake.app, "2.2.0");
  EXPECT_EQ(fake.shell.tray()->items[0].text, "Download update 2.2.0");
}

// The handler is called directly, with no loop running. Signed out, the settings item leads to the
// welcome, and an unknown item does nothing.
TEST(Tray, Handler) {
  FakeApp fake;
  for (auto label : {"welcome", "settings"}) fake.add_window(label);
  fake.log.clear();
  on_tray_menu_event(*fake.app, "settings");  // signed out
  EXPECT_EQ(fake.log.entries(), welcome_shown());
  fake.log.clear();
  on_tray_menu_event(*fake.app, "nothing");
  EXPECT_TRUE(fake.log.entries().empty());
  on_tray_menu_event(*fake.app, "quit");
  EXPECT_EQ(fake.log.entries(), (std::vector<json>{op("exit", {{"status", 0}})}));
}

TEST(TrayQuit, EndsTheLoopWithStatusZero) {
  FakeApp fake;
  fake.shell.set_tray_handler([&](const std::string& item) { on_tray_menu_event(*fake.app, item); });
  // The loop has to overwrite this value, so a zero at the end can only be the status that run()
  // returned.
  int status = -1;
  std::thread loop([&] { status = fake.shell.run(nullptr, nullptr); });
  while (!fake.shell.running()) std::this_thread::sleep_for(1ms);
  fake.shell.user_clicks_tray("quit");
  // Joining first makes the status complete before it is read. If quitting did not end the loop,
  // the test would hang here.
  loop.join();
  EXPECT_EQ(status, 0);
}

// ---- the shell commands through the command table -------------------------

class ShellCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_current_update_for_testing();
    fake.desktop.set_monitors({monitor_at(Rect{0, 0, 1920, 1080}, 1.0, Rect{0, 0, 1920, 1040})});
    fake.app->endpoints().set("update_site", "https://example.test");
    // The commands are connected before the loop starts, so the first page call already finds
    // them.
    install_core(*fake.app, table);
    fake.loop = std::thread([this] { fake.shell.run(nullptr, nullptr); });
    while (!fake.shell.running()) std::this_thread::sleep_for(1ms);
    for (auto label : {"overlay", "welcome", "settings"}) fake.add_window(label);
    fake.settle();
    fake.log.clear();
  }
  void TearDown() override { reset_current_update_for_testing(); }

  Result<Answer> call(std::string label, std::string command, json args = json::object()) {
    // The answer starts as a failure, so a command that never replies cannot be taken for one that
    // answered null.
    Result<Answer> answer = fail("no answer");
    fake.shell.page_invoke(std::move(label), std::move(command), std::move(args),
                           Responder([&](Result<Answer> a) { answer = std::move(a); }));
    // The responder writes to the local answer, so the loop must have handled the call before this
    // function returns. A command that replied later than this would not fit this helper.
    fake.settle();
    return answer;
  }
  void open_toast() {
    // The manual clock is not advanced in these tests, so the 20 s never run out and the notice
    // closes only when a command closes it.
    show_notice_window(*fake.app, 20s);
    fake.settle();
    ASSERT_TRUE(fake.shell.window("toast"));
    fake.log.clear();
  }

  FakeApp fake;
  CommandTable table{command_list()};
};

TEST_F(ShellCommands, AppInfoForTheAccountScreensOnly) {
  const auto info = Answer::parse(R"({"version":"2.0.0","os":"linux x86_64"})");
  EXPECT_EQ(call("settings", "app_info"), info);
  // Comparing the text also fixes the order of the members, version before os.
  EXPECT_EQ(call("welcome", "app_info")->dump(), info.dump());
  EXPECT_EQ(call("overlay", "app_info"), fail("Only the account screens can do this."));
  // The system is changed after earlier calls, so the new answer shows that it is looked up for
  // each call.
  fake.desktop.set_os("windows", "x86_64");
  EXPECT_EQ(call("settings", "app_info")->dump(), R"({"version":"2.0.0","os":"windows x86_64"})");
}

TEST_F(ShellCommands, NoticeCommandsByCaller) {
  open_toast();
  // Settings may make this call and gets the normal answer, but the notice stays open. It closes
  // when the notice itself asks, while the welcome is refused.
  EXPECT_EQ(call("settings", "notice_close"), Answer(nullptr));
  EXPECT_TRUE(fake.shell.window("toast"));
  EXPECT_EQ(call("welcome", "notice_close"), fail("Only the notice and Settings can do this."));
  EXPECT_TRUE(fake.shell.window("toast"));
  EXPECT_EQ(call("toast", "notice_close"), Answer(nullptr));
  EXPECT_FALSE(fake.shell.window("toast"));

  open_toast();
  EXPECT_EQ(call("settings", "update_download"), Answer(nullptr));
  EXPECT_EQ(fake.log.entries(),
            (std::vector<json>{op("open", {{"target", "https://example.test/downloads/nimbrel-setup.exe"}})}));
  fake.log.clear();
  // The same command does one thing more when the notice is the caller: after opening the page it
  // closes its window. The call from Settings above left the notice open.
  EXPECT_EQ(call("toast", "update_download"), Answer(nullptr));
  EXPECT_EQ(fake.log.entries(),
            (std::vector<json>{op("open", {{"target", "https://example.test/downloads/nimbrel-setup.exe"}}),
                               op("window.close", {{"label", "toast"}})}));
  EXPECT_EQ(call("overlay", "update_download"), fail("Only the notice and Settings can do this."));

  // On Linux the download is the site's page for Linux.
  fake.desktop.set_platform_facts(linux_platform_facts("/home/ann", "/home/ann/Documents", ""));
  fake.log.clear();
  EXPECT_EQ(call("settings", "update_download"), Answer(nullptr));
  EXPECT_EQ(fake.log.entries(), (std::vector<json>{op("open", {{"target", "https://example.test/downloads/linux"}})}));
}

TEST_F(ShellCommands, UpdateStatus) {
  // With no update stored the answer is null and not an error. Once one is stored, its version and
  // notes come back as an object.
  EXPECT_EQ(call("toast", "update_status"), Answer(nullptr));
  EXPECT_EQ(call("welcome", "update_status"), fail("Only the notice and Settings can do this."));
  store_current_update(Update{"2.1.0", "Notes"});
  EXPECT_EQ(call("settings", "update_status")->dump(), R"({"version":"2.1.0","notes":"Notes"})");
}

// Signed out, the welcome is shown instead of Settings, yet the event is still addressed to the
// settings window so the text is not lost.
TEST_F(ShellCommands, ReportReplyWhileSignedOutStillReachesSettings) {
  EXPECT_EQ(call("overlay", "report_reply", {{"text", "Thanks!"}}), Answer(nullptr));
  EXPECT_EQ(fake.log.entries(), welcome_shown());
  auto events = fake.shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "report-reply");
  EXPECT_EQ(events[0].to, "settings");
  EXPECT_EQ(events[0].payload, "Thanks!");
  fake.log.clear();
  // The missing text is found before anything is shown, so a refused call leaves the log empty.
  EXPECT_EQ(call("overlay", "report_reply"),
            fail("invalid args `text` for command `report_reply`: command report_reply missing required key text"));
  EXPECT_TRUE(fake.log.entries().empty());
}

TEST_F(ShellCommands, WindowCommands) {
  // A number in quotes is not converted. Just the start of the message is compared, up to the kind
  // of error.
  EXPECT_EQ(call("overlay", "resize_overlay", {{"height", "460"}}).error().rfind(
                "invalid args `height` for command `resize_overlay`: invalid type", 0),
            0u);
  EXPECT_TRUE(fake.log.entries().empty());
  // The caller gives only the height, and fractions are kept. The width of 440 in the log does not
  // come from the call.
  EXPECT_EQ(call("overlay", "resize_overlay", {{"height", 300.5}}), Answer(nullptr));
  EXPECT_EQ(fake.log.entries(),
            (std::vector<json>{op("window.resize", {{"label", "overlay"}, {"width", 440.0}, {"height", 300.5}})}));
  fake.log.clear();
  EXPECT_EQ(call("overlay", "hide_overlay"), Answer(nullptr));
  // Only the last entry is compared, so hiding the overlay may log other operations before it.
  EXPECT_EQ(fake.log.entries().back(), op("window.hide", {{"label", "overlay"}}));
  fake.log.clear();
  EXPECT_EQ(call("settings", "hide_settings"), Answer(nullptr));
  EXPECT_EQ(fake.log.entries(), (std::vector<json>{op("window.hide", {{"label", "settings"}})}));
  ASSERT_TRUE(fake.shell.close_window("settings"));
  fake.settle();
  fake.log.clear();
  // Hiding a window that no longer exists answers null and logs nothing. The log is compared after
  // the next call too, so an entry from this one would show up in front of the welcome's.
  EXPECT_EQ(call("overlay", "hide_settings"), Answer(nullptr));
  EXPECT_EQ(call("overlay", "show_settings"), Answer(nullptr));  // signed out: the welcome
  EXPECT_EQ(fake.log.entries(), welcome_shown());
}

TEST_F(ShellCommands, PermissionCommandsAnswerNull) {
  EXPECT_EQ(call("settings", "mac_permissions"), Answer(nullptr));
  // The kind can be any text here, but it must be present: the argument is read before the command
  // answers.
  EXPECT_EQ(call("settings", "mac_ask_permission", {{"kind", "anything"}}), Answer(nullptr));
  EXPECT_EQ(call("settings", "mac_ask_permission"),
            fail("invalid args `kind` for command `mac_ask_permission`: command mac_ask_permission missing "
                 "required key kind"));
}

}  // namespace
}  // namespace nimbrel
