/*
 * Carries the user's commands and hotkey presses to a control run. Commands look up the
 * application's current run at the time of the call, while a hotkey keeps the hub it was
 * registered with. Toggle, stop and the hotkeys meet in `apply_control_command`, which picks the
 * transition; begin and answer come with extra arguments and call theirs directly.
 */
#include "control/commands.h"

#include "base/log.h"
#include "control/windows.h"
#include "core/app.h"

namespace nimbrel {

namespace {

// The run that the application's control slot holds now, if any.
std::shared_ptr<ControlRun> current_run(const App& app) {
  const auto state = app.try_state<ControlState>();
  if (!state) return nullptr;
  return current_control_run(*state);
}

// The local shared pointer keeps the run alive until the command is done, even if the slot is
// given another run meanwhile.
void apply_to_current_run(const App& app, ControlCode code) {
  if (const auto run = current_run(app)) apply_control_command(*run->hub, code);
}

}  // namespace

void apply_control_command(ControlHub& hub, ControlCode code) {
  switch (code) {
    case ControlCode::toggle: toggle_pause(hub); return;
    case ControlCode::stop: end_control_run(hub, ControlPhase::stopped, ""); return;
    case ControlCode::deny:
    case ControlCode::allow: {
      // The answer names the question by the id seen in this snapshot; without an open question
      // nothing is sent. The final `false` is the `rest` argument, so a hotkey answers this one
      // question only.
      const auto status = snapshot_control_status(hub);
      if (status.question) answer_question(hub, status.question->id, code == ControlCode::allow, false);
      return;
    }
  }
}

void on_control_hotkey(const ControlHotkey& hotkey, ShortcutState state) {
  // Acting on the release as well would make one keystroke toggle twice.
  if (state != ShortcutState::pressed || !hotkey.hub) return;
  apply_control_command(*hotkey.hub, hotkey.code);
}

std::optional<std::string> register_hotkey(const App& app, const std::shared_ptr<ControlHub>& hub,
                                           std::span<const HotkeyCandidate> candidates, ControlCode code) {
  for (const auto& candidate : candidates) {
    // Built anew for each candidate because the callback takes it over by move. The callback
    // shares ownership of the hub.
    ControlHotkey hotkey{hub, code};
    auto registered = app.shell().register_shortcut(
        candidate.accelerator, [hotkey = std::move(hotkey)](ShortcutState state) { on_control_hotkey(hotkey, state); });
    if (registered) return std::string(candidate.label);
    log_line("control", "{} is not available: {}", candidate.label, registered.error());
  }
  return std::nullopt;
}

// The four are independent: a command whose candidates were all refused has no label, and the
// others are still registered.
ControlKeys register_control_hotkeys(const App& app, const std::shared_ptr<ControlHub>& hub) {
  ControlKeys keys;
  keys.play = register_hotkey(app, hub, kPlayHotkeys, ControlCode::toggle);
  keys.stop = register_hotkey(app, hub, kStopHotkeys, ControlCode::stop);
  keys.allow = register_hotkey(app, hub, kAllowHotkeys, ControlCode::allow);
  keys.deny = register_hotkey(app, hub, kDenyHotkeys, ControlCode::deny);
  return keys;
}

void control_toggle(const App& app) { apply_to_current_run(app, ControlCode::toggle); }

void control_stop(const App& app) { apply_to_current_run(app, ControlCode::stop); }

void control_begin(const App& app, std::string_view label, bool all) {
  if (label != kControlBarLabel) return;
  const auto run = current_run(app);
  if (!run) return;
  // Set before the run begins, so that it is already in effect when the run starts.
  if (all) set_auto(*run->hub);
  begin_control_run(*run->hub);
}

void control_answer(const App& app, std::string_view label, std::uint64_t id, bool allow, std::optional<bool> rest) {
  if (label != kControlBarLabel) return;
  const auto run = current_run(app);
  if (!run) return;
  answer_question(*run->hub, id, allow, rest.value_or(false));
}

Answer control_state(const App& app) {
  const auto run = current_run(app);
  if (!run) return Answer(nullptr);
  return control_view_json(build_control_view(*run));
}

}  // namespace nimbrel
