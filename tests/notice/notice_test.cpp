// The notice window on the fake shell with a manual clock, and the update
// check against a real loopback feed server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "fake_app.h"
#include "notice/current_update.h"
#include "notice/notice_window.h"
#include "notice/update_check.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::monitor_at;
using testing::op;
using testing::StubReply;
using testing::StubServer;

// The offset from the bottom right corner of the work area is the 360 by 104 notice plus a 12
// pixel margin, both times the scale. At 1.0 that gives 1920 - 372 = 1548 and 1080 - 116 = 964; at
// 1.5 the offsets are 540 + 18 = 558 and 156 + 18 = 174.
TEST(NoticePosition, TwelveLogicalPixelsInsideTheWorkArea) {
  const Rect work{0, 0, 1920, 1080};
  EXPECT_EQ(notice_position(monitor_at(work, 1.0)), (PhysicalPosition{1548, 964}));
  EXPECT_EQ(notice_position(monitor_at(work, 1.5)), (PhysicalPosition{1920 - 558, 1080 - 174}));
  // The work area, not the bounds, decides, and its origin counts. At 1.25 the offsets are 465 and
  // 145, so x is -1920 + 1920 - 465 = -465 and y is 40 + 1000 - 145 = 895.
  EXPECT_EQ(notice_position(monitor_at(Rect{0, 0, 2000, 2000}, 1.25, Rect{-1920, 40, 1920, 1000})),
            (PhysicalPosition{-465, 895}));
}

// Runs the real notice code on a fake app whose loop is running, with time standing still until a
// test advances the clock.
class NoticeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The primary display is the second one; the notice goes there.
    fake.desktop.set_monitors({monitor_at(Rect{-1920, 0, 1920, 1080}, 1.0, std::nullopt, false),
                               monitor_at(Rect{0, 0, 2880, 1620}, 1.5, Rect{0, 0, 2880, 1560}, true)});
    fake.start_loop();
  }
  bool toast_exists() { return fake.shell.window("toast").has_value(); }
  // Shows a notice from a thread other than the loop and waits for its page.
  void show(std::chrono::seconds duration, std::size_t timers_after) {
    // Settling lets the loop finish creating and placing the window. Waiting for the sleepers then
    // makes sure the timer is asleep before a test moves the clock, or the advance could come too
    // early for it. The count covers timers left over from earlier notices too.
    show_notice_window(*fake.app, duration);
    fake.settle();
    ASSERT_TRUE(fake.clock.wait_for_sleepers(timers_after));
  }
  FakeApp fake;
};

TEST_F(NoticeWindow, CreatedHiddenPlacedOnLoadAndClosedByItsTimer) {
  show(20s, 1);
  auto w = fake.shell.window("toast");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->spec.focusable);
  EXPECT_FALSE(w->spec.focused);
  EXPECT_FALSE(w->spec.decorations);
  EXPECT_FALSE(w->spec.resizable);
  EXPECT_FALSE(w->spec.shadow);
  EXPECT_TRUE(w->spec.transparent);
  EXPECT_TRUE(w->spec.always_on_top);
  EXPECT_TRUE(w->spec.skip_taskbar);
  EXPECT_EQ(w->spec.title, "Nimbrel");
  EXPECT_EQ(w->spec.url, "index.html");
  EXPECT_EQ(w->spec.size.width, 360);
  EXPECT_EQ(w->spec.size.height, 104);
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->focused);
  // The whole log is compared, so an extra or reordered step fails: the window is created hidden,
  // moved, and only then shown. The primary display has scale 1.5 and a work area 1560 high, which
  // gives the place 2322, 1386.
  EXPECT_EQ(fake.log.entries(), (std::vector<nlohmann::json>{
                                    op("window.create", {{"label", "toast"}, {"url", "index.html"}, {"visible", false}}),
                                    op("window.move", {{"label", "toast"}, {"x", 2880 - 558}, {"y", 1560 - 174}}),
                                    op("window.show", {{"label", "toast"}}),
                                }));

  // One millisecond short of the 20 s. Finding the sleeper again and settling the loop shows that
  // the notice is really still due, not just slow to close.
  fake.clock.advance(19999ms);
  ASSERT_TRUE(fake.clock.wait_for_sleepers(1));
  fake.settle();
  EXPECT_TRUE(toast_exists());
  fake.clock.advance(1ms);
  EXPECT_TRUE(FakeApp::eventually([&] { return !toast_exists(); }));
  fake.settle();  // the close is logged after the window went, in the same task
  EXPECT_EQ(fake.log.entries("window.close").size(), 1u);
}

TEST_F(NoticeWindow, ASecondShowOnlyShowsTheOpenNoticeAgain) {
  show(3s, 1);
  // Drops the create, move and show of the first notice, so that the exact comparison below sees
  // the second call alone.
  fake.log.clear();
  show(20s, 1);
  EXPECT_EQ(fake.log.entries(), (std::vector<nlohmann::json>{op("window.show", {{"label", "toast"}})}));
  // The first notice keeps its own 3 s.
  fake.clock.advance(3s);
  // Closing now, with the clock at 3 s, proves that the second call's 20 s did not replace or
  // extend the first timer.
  EXPECT_TRUE(FakeApp::eventually([&] { return !toast_exists(); }));
}

// Both timers start at clock time 0, one due at 3 s and the other at 20 s. The first must find
// that its own notice is gone and leave the window now under the same label alone.
TEST_F(NoticeWindow, AnOldTimerNeverClosesANewerNotice) {
  show(3s, 1);
  ASSERT_TRUE(fake.shell.close_window("toast"));  // as notice_close does
  // The loop finishes with the close first, so that the next show finds no open notice and creates
  // a new one with its own timer.
  fake.settle();
  show(20s, 2);  // the old timer still sleeps
  // The close made by the test itself is in the log and would spoil the check for an empty list of
  // closes.
  fake.log.clear();
  fake.clock.advance(3s);
  // The old timer has fired and its close request has been through the loop.
  ASSERT_TRUE(FakeApp::eventually([&] { return notice_windows(*fake.app)->pending_timers() == 1; }));
  fake.settle();
  EXPECT_TRUE(toast_exists());
  EXPECT_TRUE(fake.log.entries("window.close").empty());
  // 3 s have passed already, so this reaches the newer notice's 20 s.
  fake.clock.advance(17s);
  EXPECT_TRUE(FakeApp::eventually([&] { return !toast_exists(); }));
}

TEST_F(NoticeWindow, ACreationFailureIsLoggedAndNothingElse) {
  // The failure is set for one use, so only the creation made by this test meets it.
  fake.shell.failures().set("window.create", "out of windows", 1);
  ::testing::internal::CaptureStderr();
  show_notice_window(*fake.app, 20s);
  fake.settle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[notice] could not open: out of windows\n");
  EXPECT_FALSE(toast_exists());
  // No window was made, so no timer may be left waiting to close one.
  EXPECT_EQ(fake.clock.sleepers(), 0u);
}

TEST(DownloadPage, OpensTheSiteAddressAndLogsAFailure) {
  FakeApp fake;
  fake.app->endpoints().set("update_site", "https://example.test");
  // No loop runs here and nothing is settled: the open must be in the log by the time the call
  // returns.
  open_download_page(*fake.app);
  EXPECT_EQ(fake.log.entries(), (std::vector<nlohmann::json>{
                                    op("open", {{"target", "https://example.test/downloads/nimbrel-setup.exe"}})}));
  fake.desktop.failures().set("open", "no browser", 1);
  ::testing::internal::CaptureStderr();
  open_download_page(*fake.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[notice] browser could not be opened: no browser\n");
}

// ---- the update check against a loopback feed ---------------------------

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stored update is shared by the whole process, so one left by another test would make
    // this test's feed look already announced.
    reset_current_update_for_testing();
    fake.desktop.set_monitors({monitor_at(Rect{0, 0, 1920, 1080})});
    fake.start_loop();
    // The handler can run beside the test's own thread, so the mutex guards both the recorded
    // targets and the reply it hands out.
    server = StubServer::start([this](const testing::StubRequest& request) {
      std::lock_guard lock(mutex);
      targets.push_back(request.target);
      return reply;
    });
    fake.app->endpoints().set("update_site", server->base_url());
    announce.refresh_tray = [this](App&, const std::string& version) {
      std::lock_guard lock(mutex);
      tray_versions.push_back(version);
    };
    announce.notice = notice_windows(*fake.app);
  }
  void TearDown() override { reset_current_update_for_testing(); }

  // The reply stays in force for later requests until the next call replaces it.
  void serve(std::uint16_t status, std::string body) {
    std::lock_guard lock(mutex);
    reply = StubReply::full(status, {{"Content-Type", "application/json"}}, std::move(body));
  }
  // Settling after the check lets the loop handle what it set off, so that events and windows can
  // be looked at as soon as this returns.
  bool check() {
    const bool announced = run_update_check(*fake.app, announce, {});
    fake.settle();
    return announced;
  }
  // Clearing the operation log does not clear the shell's events, so this list grows through a
  // test and counts are totals.
  std::vector<EmittedEvent> announcements() {
    std::vector<EmittedEvent> out;
    for (auto& e : fake.shell.events()) {
      if (e.name == "update-available") out.push_back(e);
    }
    return out;
  }
  std::size_t requests() {
    std::lock_guard lock(mutex);
    return targets.size();
  }

  FakeApp fake;
  std::unique_ptr<StubServer> server;
  UpdateAnnouncer announce;
  std::mutex mutex;
  StubReply reply = StubReply::full(404, {}, "");
  std::vector<std::string> targets;
  std::vector<std::string> tray_versions;
};

TEST_F(UpdateCheck, ANewerVersionIsAnnouncedOnceAndChangedNotesAgain) {
  serve(200, R"({"version":"2.0.1","notes":"Short notes"})");
  ASSERT_TRUE(check());
  EXPECT_EQ(targets, std::vector<std::string>{"/latest.json"});
  EXPECT_EQ(current_update(), (Update{"2.0.1", "Short notes"}));
  EXPECT_EQ(tray_versions, std::vector<std::string>{"2.0.1"});
  auto events = announcements();
  ASSERT_EQ(events.size(), 1u);
  // The event is not addressed to a single window.
  EXPECT_FALSE(events[0].to);
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"version", "2.0.1"}, {"notes", "Short notes"}}));
  // The notice for 20 s.
  ASSERT_TRUE(fake.clock.wait_for_sleepers(1));
  EXPECT_TRUE(fake.shell.window("toast"));
  fake.clock.advance(20s);
  EXPECT_TRUE(FakeApp::eventually([&] { return !fake.shell.window("toast"); }));
  // The window goes before its close is logged, in one task on the loop:
  // that task ends before the log is cleared.
  fake.settle();

  // The same feed later: nothing.
  fake.log.clear();
  EXPECT_FALSE(check());
  EXPECT_EQ(announcements().size(), 1u);
  EXPECT_EQ(tray_versions.size(), 1u);
  EXPECT_TRUE(fake.log.entries().empty());

  // Changed notes: announced again.
  serve(200, R"({"version":"2.0.1","notes":"Other notes"})");
  ASSERT_TRUE(check());
  EXPECT_EQ(announcements().size(), 2u);
  EXPECT_EQ(tray_versions, (std::vector<std::string>{"2.0.1", "2.0.1"}));
  // The log was cleared after the first notice closed, so this one creation is the new notice for
  // the changed notes.
  EXPECT_EQ(fake.log.entries("window.create").size(), 1u);

  // An older or equal version later leaves the stored update alone.
  serve(200, R"({"version":"2.0.0"})");
  EXPECT_FALSE(check());
  EXPECT_EQ(current_update(), (Update{"2.0.1", "Other notes"}));
}

TEST_F(UpdateCheck, ErrorStatusesAndBadFeedsAnnounceNothing) {
  for (std::uint16_t status : {404, 503, 400, 599}) {
    // The body is a valid feed with a high version, so the status alone must stop the
    // announcement.
    serve(status, R"({"version":"9.0.0"})");
    EXPECT_FALSE(check()) << status;
  }
  serve(200, R"({"version":"9.0.0"} trailing)");
  EXPECT_FALSE(check());
  serve(200, R"({"version":9})");
  EXPECT_FALSE(check());
  // Four statuses and two bad bodies make six requests, which shows that the refusals came from
  // the answers and not from a failed connection.
  EXPECT_EQ(requests(), 6u);
  EXPECT_FALSE(current_update());
  EXPECT_TRUE(announcements().empty());
  EXPECT_TRUE(tray_versions.empty());
  EXPECT_FALSE(fake.shell.window("toast"));
}

TEST_F(UpdateCheck, NoConnectionAnnouncesNothing) {
  fake.app->endpoints().set("update_site", "http://127.0.0.1:9");  // nothing listens there
  EXPECT_FALSE(check());
  EXPECT_FALSE(current_update());
}

TEST_F(UpdateCheck, TheLoopChecksAfterFiveSecondsThenEverySixHours) {
  serve(404, "");
  // The deadline is fixed before the thread starts, so the thread's start-up time cannot shift it.
  const auto first = fake.clock.deadline_after(kFirstCheckDelay);
  std::jthread loop([&](std::stop_token stop) { run_update_check_loop(*fake.app, announce, first, stop); });
  ASSERT_TRUE(fake.clock.wait_for_sleepers(1));
  // The first check is due at 5000 ms: at 4999 ms the loop must still sleep with nothing
  // requested, and the next millisecond sets it off.
  fake.clock.advance(4999ms);
  ASSERT_TRUE(fake.clock.wait_for_sleepers(1));
  EXPECT_EQ(requests(), 0u);
  fake.clock.advance(1ms);
  ASSERT_TRUE(FakeApp::eventually([&] { return requests() == 1; }));
  ASSERT_TRUE(fake.clock.wait_for_sleepers(1));  // the 404 did not end the loop
  // Six hours are 21600000 ms, so this again stops one millisecond short of the next check.
  fake.clock.advance(21599999ms);
  ASSERT_TRUE(fake.clock.wait_for_sleepers(1));
  EXPECT_EQ(requests(), 1u);
  // The feed may also be an array with the version first and the notes second. It is served before
  // the last millisecond passes, so the second check gets it.
  serve(200, R"(["2.2.0","Loop"])");
  fake.clock.advance(1ms);
  ASSERT_TRUE(FakeApp::eventually([&] { return current_update().has_value(); }));
  EXPECT_EQ(requests(), 2u);
  loop.request_stop();  // the sleep ends at once
}

}  // namespace
}  // namespace nimbrel
