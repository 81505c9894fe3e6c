// The listener sees what synthetic input does, as a user's input would look.

#include <mutex>
#include <thread>

#include "platform/keys.h"
#include "tests/linux_desktop/desktop_fixture.h"

// Xlib after the test framework: its macros (None, Bool) clash with it.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace nimbrel::testing {
namespace {

// Events are added on the listener's thread and read on the test's, so the mutex guards every
// access. Readers get the events by value, so a test can look through them without holding up the
// listener.
class Recorder {
 public:
  void add(const InputEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<InputEvent> take() {
    std::lock_guard lock(mutex_);
    // The swap happens under the lock, so an event lands either in this batch or in the next one,
    // never in both or in neither.
    return std::exchange(events_, {});
  }
  std::vector<InputEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<InputEvent> events_;
};

// Runs listen_input on a thread of its own for the length of a test and hands the test an empty
// record once the listener is known to work. Tests send input through desktop_, wait with wait_for
// until enough has been recorded, and take() the batch so that the next count starts from zero.
class InputTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // A skip or a failed ASSERT in the base SetUp only returns from that function, so without this
    // check the thread would start on a null desktop_.
    if (IsSkipped() || HasFatalFailure()) return;
    listener_ = std::jthread([this](std::stop_token stop) {
      // The listener's thread writes result_ when listen_input returns, so it may be read only
      // after the join in TearDown.
      result_ = desktop_->listen_input([this](const InputEvent& e) { recorder_.add(e); }, stop);
    });
    // The listener is in place once a move reaches it.
    int x = 1;
    // Input sent before the listener is in place is lost to it, so the move is repeated until one
    // is recorded. The x coordinate runs 1, 2, ... 49, 0, 1, so that consecutive tries are real
    // moves and not a jump to the same spot.
    ASSERT_TRUE(eventually([&] {
      EXPECT_TRUE(desktop_->move_pointer({double(x++ % 50), 1}).has_value());
      return !recorder_.events().empty();
    }));
    // Moves from the last tries may still be on their way. They get time to arrive and are then
    // thrown away, since the tests count events exactly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recorder_.take();
  }
  void TearDown() override {
    // The thread is not joinable when SetUp returned early. Otherwise it must end before the base
    // TearDown destroys desktop_, which listen_input is still using.
    if (listener_.joinable()) {
      listener_.request_stop();
      listener_.join();
      EXPECT_TRUE(result_.has_value()) << result_.error();
    }
    DesktopTest::TearDown();
  }
  // `done` sees a copy of everything recorded since the last take(), again on each poll. Waiting
  // consumes nothing, so a later take() still returns the events waited for.
  bool wait_for(const std::function<bool(const std::vector<InputEvent>&)>& done) {
    return eventually([&] { return done(recorder_.events()); });
  }

  Recorder recorder_;
  Result<void> result_;
  // Declared last and so destroyed first: a jthread asks for the stop and joins in its destructor,
  // while the recorder and the result it writes to still exist.
  std::jthread listener_;
};

TEST_F(InputTest, PointerMovesAndButtonsReachTheListenerAtTheCursor) {
  // The fraction is dropped, not rounded: 321.7 must come out as 321, where rounding would give
  // 322.
  ASSERT_TRUE(desktop_->move_pointer({321.7, 234.2}).has_value());
  ASSERT_TRUE(wait_for([](const auto& events) {
    return !events.empty() && events.back().kind == InputEvent::Kind::pointer_move &&
           events.back().point.x == 321 && events.back().point.y == 234;
  }));
  auto at = desktop_->cursor_position();
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->x, 321);
  EXPECT_EQ(at->y, 234);

  // Relative to the point reached above: 321 + 10 = 331 and 234 - 4 = 230. The buttons below are
  // expected at this same point.
  ASSERT_TRUE(desktop_->move_pointer_by(10, -4).has_value());
  ASSERT_TRUE(wait_for([](const auto& events) {
    return !events.empty() && events.back().point.x == 331 && events.back().point.y == 230;
  }));
  at = desktop_->cursor_position();
  EXPECT_EQ(at->x, 331);
  EXPECT_EQ(at->y, 230);
  // Leftover moves would be counted as part of the first click, which must be exactly one down and
  // one up.
  recorder_.take();

  struct Case {
    MouseButton button;
  };
  for (MouseButton button : {MouseButton::left, MouseButton::middle, MouseButton::right}) {
    ASSERT_TRUE(desktop_->send_button(button, Press::click).has_value());
    ASSERT_TRUE(wait_for([](const auto& events) { return events.size() >= 2; }));
    auto events = recorder_.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, InputEvent::Kind::button_down);
    EXPECT_EQ(events[1].kind, InputEvent::Kind::button_up);
    EXPECT_EQ(events[0].button, button);
    EXPECT_EQ(events[1].button, button);
    EXPECT_EQ(events[0].point.x, 331);
    EXPECT_EQ(events[0].point.y, 230);
  }
}

TEST_F(InputTest, WheelNotchesAreSignedMultiplesOf120) {
  // Two notches must come as two events of 120, not as one of 240, so together with the single
  // notch back there are three events.
  ASSERT_TRUE(desktop_->scroll(ScrollAxis::vertical, 2).has_value());
  ASSERT_TRUE(desktop_->scroll(ScrollAxis::vertical, -1).has_value());
  ASSERT_TRUE(wait_for([](const auto& events) { return events.size() >= 3; }));
  // The wait above ends at the third event. The pause gives a surplus one time to arrive, so that
  // the exact count below can catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto events = recorder_.take();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.kind, InputEvent::Kind::wheel);
  EXPECT_EQ(events[0].wheel_delta, 120);
  EXPECT_EQ(events[1].wheel_delta, 120);
  EXPECT_EQ(events[2].wheel_delta, -120);
}

TEST_F(InputTest, VirtualKeysComeBackAsTheirCodes) {
  struct Case {
    std::uint16_t sent;
    std::uint16_t reported;  // the listener names the side of a modifier
  };
  // Only the plain Control changes on the way: it is sent without a side and reported as the left
  // one. The right Shift already names its side and comes back as sent.
  const Case cases[] = {
      {'A', 'A'},           {'7', '7'},           {vk::kReturn, vk::kReturn}, {vk::kF1 + 4, vk::kF1 + 4},
      {vk::kLeft, vk::kLeft}, {vk::kEscape, vk::kEscape}, {vk::kControl, vk::kLControl},
      {vk::kRShift, vk::kRShift}, {vk::kInsert, vk::kInsert}, {0xBD /* minus */, 0xBD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    ASSERT_TRUE(desktop_->send_key(Key::vk(c.sent), Press::click).has_value());
    ASSERT_TRUE(wait_for([](const auto& events) { return events.size() >= 2; }));
    auto events = recorder_.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, InputEvent::Kind::key_down);
    EXPECT_EQ(events[1].kind, InputEvent::Kind::key_up);
    EXPECT_EQ(events[0].key, c.reported);
    EXPECT_EQ(events[1].key, c.reported);
  }
  // Down and up apart: the key stays down in between.
  ASSERT_TRUE(desktop_->send_key(Key::vk(vk::kShift), Press::down).has_value());
  // The up is not sent until the down has been recorded, so the down cannot depend on the release.
  // Nothing is taken in between, which is why the next wait is for two events and not for one
  // more.
  ASSERT_TRUE(wait_for([](const auto& events) { return events.size() >= 1; }));
  ASSERT_TRUE(desktop_->send_key(Key::vk(vk::kShift), Press::up).has_value());
  ASSERT_TRUE(wait_for([](const auto& events) { return events.size() >= 2; }));
  auto events = recorder_.take();
  EXPECT_EQ(events[0].kind, InputEvent::Kind::key_down);
  EXPECT_EQ(events[1].kind, InputEvent::Kind::key_up);

  // A code that stands for no key must come back as an error from the call itself.
  EXPECT_FALSE(desktop_->send_key(Key::vk(0xFF), Press::click).has_value());
}

// A burst of keys arrives whole and in order; a step that cannot be sent is
// the answer, and the steps after it are still sent.
TEST_F(InputTest, AKeySequenceArrivesInOrderAndAFailedStepDoesNotStopIt) {
  // Five steps of which the third cannot be sent. The other four give one event each, so both keys
  // must still be released after the failure.
  const KeyStep chord[] = {{Key::vk(vk::kControl), Press::down},
                           {Key::vk(vk::kInsert), Press::down},
                           {Key::vk(0xFF), Press::click},
                           {Key::vk(vk::kInsert), Press::up},
                           {Key::vk(vk::kControl), Press::up}};
  const auto sent = desktop_->send_keys(chord);
  ASSERT_FALSE(sent.has_value());
  // The error names the step that failed, although later steps went through.
  EXPECT_EQ(sent.error(), "Unknown virtual key 0xFF");
  ASSERT_TRUE(wait_for([](const auto& events) { return events.size() >= 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto events = recorder_.take();
  using K = InputEvent::Kind;
  // The Control of the chord is expected as the left one, as the listener reports it.
  const std::pair<K, std::uint16_t> expected[] = {
      {K::key_down, vk::kLControl}, {K::key_down, vk::kInsert}, {K::key_up, vk::kInsert}, {K::key_up, vk::kLControl}};
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, expected[i].first) << i;
    EXPECT_EQ(events[i].key, expected[i].second) << i;
  }

  // Two clicks make four events, a down and an up for each. The record was emptied by the take()
  // above, so the count starts from zero.
  const KeyStep fine[] = {{Key::of_char(U'q'), Press::click}, {Key::vk(vk::kShift), Press::click}};
  EXPECT_TRUE(desktop_->send_keys(fine).has_value());
  ASSERT_TRUE(wait_for([](const auto& events) { return events.size() >= 4; }));
}

TEST_F(InputTest, ListenerEndsWhenStoppedAndAnotherCanRunBesideIt) {
  Recorder second;
  std::stop_source stop;
  Result<void> second_result;
  std::thread other([&] {
    second_result = desktop_->listen_input([&](const InputEvent& e) { second.add(e); }, stop.get_token());
  });
  // A new x on each try makes each one a real move, repeated until the second listener is in place
  // and has seen one.
  int x = 100;
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(desktop_->move_pointer({double(x++), 100}).has_value());
    return !second.events().empty();
  }));
  stop.request_stop();
  // The join comes before second_result is read, since the other thread writes it when
  // listen_input returns.
  other.join();
  EXPECT_TRUE(second_result.has_value());
  // SetUp left this record empty, so what it holds now came while the second listener ran: neither
  // took the events away from the other.
  EXPECT_FALSE(recorder_.events().empty());
}

// Typed text reaches the focused window as the symbols of its characters,
// also for characters that no key of the layout produces.
class TypingTest : public ManagedDesktopTest {};

TEST_F(TypingTest, TextAndCharacterKeysArriveAsTheirSymbols) {
  TestWindowSpec spec;
  spec.title = "typing target";
  spec.class_name = "Typing";
  spec.select_keys = true;
  TestWindow window(session_->display(), spec);
  ASSERT_TRUE(window.wait_shown(true));
  ASSERT_TRUE(desktop_->focus_window(window.id(), true).has_value());
  // The window manager gives the focus some time after it is asked to. Keys sent before that would
  // go to whatever has the focus then.
  ASSERT_TRUE(eventually([&] { return desktop_->foreground_window() == window.id(); }));

  // The carriage return and line feed together must give a single Return, as the one XK_Return in
  // the expected list shows.
  ASSERT_TRUE(desktop_->send_text("Hi é€\r\n").has_value());
  ASSERT_TRUE(desktop_->send_key(Key::of_char(U'!'), Press::click).has_value());
  ASSERT_TRUE(desktop_->send_key(Key::of_char(U'ж'), Press::click).has_value());
  // Characters without an older keysym of their own use 0x01000000 plus the code point: U+20AC for
  // the euro sign gives 0x010020AC, and U+0436 for ж gives 0x01000436.
  const std::vector<unsigned long> expected = {XK_H, XK_i, XK_space, XK_eacute, 0x010020AC, XK_Return,
                                               XK_exclam, 0x01000436};
  std::vector<unsigned long> got;
  ASSERT_TRUE(eventually([&] {
    got = window.pressed_keysyms();
    return got.size() >= expected.size();
  })) << got.size();
  // The whole list is compared, so a symbol too many or out of order fails as well as a missing
  // one.
  EXPECT_EQ(got, expected);
}

// Made current at start, the synthetic keyboard is the one the server's
// keyboard follows, so a copy chord later switches nothing (each switch makes
// every client reload its keymap); no window sees a key of it, and a key
// code that another client has grabbed is left alone.
class SyntheticKeyboardTest : public ManagedDesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A separate connection, so the test sees the device changes as the server tells them to
    // another client.
    watcher_ = XOpenDisplay(session_->display().c_str());
    ASSERT_NE(watcher_, nullptr);
    int event = 0, error = 0;
    // XInput2 events arrive as GenericEvent with the extension's opcode, which the server assigns,
    // so it has to be asked for before such events can be recognised.
    ASSERT_TRUE(XQueryExtension(watcher_, "XInputExtension", &xi_opcode_, &event, &error));
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_DeviceChanged);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(watcher_, DefaultRootWindow(watcher_), &mask, 1);
    // The selection must have reached the server before the test causes a switch, or that switch
    // would go unreported.
    XSync(watcher_, False);
  }
  void TearDown() override {
    if (watcher_ != nullptr) XCloseDisplay(watcher_);
    DesktopTest::TearDown();
  }
  // The names of the devices the server's keyboard switched to so far.
  std::vector<std::string> keyboard_switches() {
    // The round trip brings the events the server has already sent into the queue, so the loop
    // below can drain them without blocking.
    XSync(watcher_, False);
    while (XPending(watcher_) > 0) {
      XEvent event;
      XNextEvent(watcher_, &event);
      // XGetEventData is tried last because its data must be freed once it succeeds. The
      // `continue` is reached only when there is nothing to free.
      if (event.xcookie.type != GenericEvent || event.xcookie.extension != xi_opcode_ ||
          !XGetEventData(watcher_, &event.xcookie)) {
        continue;
      }
      const auto* changed = static_cast<const XIDeviceChangedEvent*>(event.xcookie.data);
      // A change of the device's own abilities is reported by the same event, so the reason is
      // checked to keep only a switch to another slave device.
      if (changed->evtype == XI_DeviceChanged && changed->reason == XISlaveSwitch) {
        int count = 0;
        XIDeviceInfo* info = XIQueryDevice(watcher_, changed->sourceid, &count);
        // The pointer switches its slave devices in the same way. Only a source with a key class
        // counts as a keyboard.
        bool keyboard = false;
        for (int i = 0; i < count; ++i) {
          for (int c = 0; c < info[i].num_classes; ++c) keyboard = keyboard || info[i].classes[c]->type == XIKeyClass;
        }
        if (keyboard) switches_.emplace_back(count > 0 ? info[0].name : "");
        if (info != nullptr) XIFreeDeviceInfo(info);
      }
      XFreeEventData(watcher_, &event.xcookie);
    }
    // The list grows over the whole test and is not reset by a call, so an unchanged size means
    // that no switch came in between.
    return switches_;
  }

  Display* watcher_ = nullptr;
  int xi_opcode_ = 0;
  std::vector<std::string> switches_;
};

TEST_F(SyntheticKeyboardTest, TheSwitchComesAtOnceWithoutAKeyAndTheChordLaterSwitchesNothing) {
  TestWindowSpec spec;
  spec.title = "typing target";
  spec.select_keys = true;
  TestWindow window(session_->display(), spec);
  ASSERT_TRUE(window.wait_shown(true));
  ASSERT_TRUE(desktop_->focus_window(window.id(), true).has_value());
  ASSERT_TRUE(eventually([&] { return desktop_->foreground_window() == window.id(); }));
  ASSERT_TRUE(keyboard_switches().empty());

  desktop_->make_synthetic_keyboard_current();
  ASSERT_TRUE(eventually([&] { return !keyboard_switches().empty(); }));
  EXPECT_EQ(keyboard_switches(), std::vector<std::string>{"Virtual core XTEST keyboard"});

  const KeyStep chord[] = {{Key::vk(vk::kControl), Press::down}, {Key::of_char(U'c'), Press::click},
                           {Key::vk(vk::kControl), Press::up}};
  ASSERT_TRUE(desktop_->send_keys(chord).has_value());
  std::vector<unsigned long> got;
  ASSERT_TRUE(eventually([&] {
    got = window.pressed_keysyms();
    return !got.empty();
  }));
  // The record must be the one c and nothing else: a key pressed by the switch to the synthetic
  // keyboard would stand ahead of it.
  EXPECT_EQ(got, std::vector<unsigned long>{XK_c});
  // Still the one switch from before, so the chord has caused no second one.
  EXPECT_EQ(keyboard_switches().size(), 1u);
}

// Without a window manager, whose own key grabs would stand in the way of
// a grab of every key.
class SyntheticKeyboardUnmanagedTest : public SyntheticKeyboardTest {
 protected:
  bool wants_window_manager() const override { return false; }
};

TEST_F(SyntheticKeyboardUnmanagedTest, AKeyCodeAnotherClientGrabbedIsLeftAlone) {
  Display* other = XOpenDisplay(session_->display().c_str());
  ASSERT_NE(other, nullptr);
  // Taken on the root window for every key and modifier, the grab sends any key press to this
  // client. The sync after it makes sure the grab is in force before the keyboard is made current.
  XGrabKey(other, AnyKey, AnyModifier, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  desktop_->make_synthetic_keyboard_current();
  // There is no event to wait for when none is expected, so a fixed pause gives a wrong one time
  // to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  XSync(other, False);
  XEvent event;
  EXPECT_FALSE(XCheckTypedEvent(other, KeyPress, &event));
  EXPECT_TRUE(keyboard_switches().empty());
  XCloseDisplay(other);
}

}  // namespace
}  // namespace nimbrel::testing
