#pragma once
// How the user steers a control run: the five commands of the control bar
// and the four global hotkeys (play and pause, stop, allow, deny). Every one
// acts on the run through a transition of its status and never fails
// visibly: without a run, from the wrong window, or when the request does
// not fit the run's phase, nothing happens.
//
// Commands act on whatever run the application's `ControlState` holds at the
// moment of the call; a hotkey acts on the run it was registered for.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "control/records.h"
#include "control/state.h"
#include "platform/shell.h"

namespace nimbrel {

class App;

enum class ControlCode : std::uint8_t {
  deny = 0,    // answer the open question with no
  allow = 1,   // answer the open question with yes
  toggle = 2,  // begin, pause or resume
  stop = 3,    // end the run as stopped
};

void apply_control_command(ControlHub& hub, ControlCode code);

// What is registered, and what the control bar shows for it.
struct HotkeyCandidate {
  std::string_view accelerator;
  std::string_view label;
};

inline constexpr std::array<HotkeyCandidate, 2> kPlayHotkeys{{{"ctrl+alt+space", "Ctrl+Alt+Space"},
                                                               {"ctrl+alt+p", "Ctrl+Alt+P"}}};
inline constexpr std::array<HotkeyCandidate, 1> kStopHotkeys{{{"ctrl+alt+q", "Ctrl+Alt+Q"}}};
inline constexpr std::array<HotkeyCandidate, 1> kAllowHotkeys{{{"ctrl+alt+y", "Ctrl+Alt+Y"}}};
inline constexpr std::array<HotkeyCandidate, 1> kDenyHotkeys{{{"ctrl+alt+n", "Ctrl+Alt+N"}}};

// A registered hotkey: the run it steers and what it does there.
struct ControlHotkey {
  std::shared_ptr<ControlHub> hub;
  ControlCode code = ControlCode::toggle;
};

// Acts on a press; a release does nothing.
void on_control_hotkey(const ControlHotkey& hotkey, ShortcutState state);

// Tries the candidates in order and answers the label of the first one that
// could be registered. Each refusal is written to standard error as
// "[control] {label} is not available: {reason}"; none at all when every
// candidate was refused.
std::optional<std::string> register_hotkey(const App& app, const std::shared_ptr<ControlHub>& hub,
                                           std::span<const HotkeyCandidate> candidates, ControlCode code);

// Play and pause, stop, allow and deny, in that order; the labels the run keeps.
ControlKeys register_control_hotkeys(const App& app, const std::shared_ptr<ControlHub>& hub);

// The command bodies. `label` is the calling window as the core labelled it;
// begin and answer act only for "controlbar".
void control_toggle(const App& app);
void control_stop(const App& app);
void control_begin(const App& app, std::string_view label, bool all);
// A missing `rest` counts as false.
void control_answer(const App& app, std::string_view label, std::uint64_t id, bool allow, std::optional<bool> rest);
// The current run's `ControlView` in field order, or null without a run.
Answer control_state(const App& app);

}  // namespace nimbrel
