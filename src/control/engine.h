#pragma once
// The action engine: carries out one screen-tool call of a control run on
// the desktop. Before anything reaches the desktop it applies the run's
// rules: the user's pause and stop, look before acting, the action budget,
// the refusals (this program's own windows, the user's control shortcuts)
// and the questions about risky steps. Every answer is what the model sees
// next: a sentence, usually with a fresh screenshot.
//
// A call blocks while the run is paused or a question is open, and during
// its own pauses, which run on the run's clock (the hub's). It keeps no state
// between calls beyond what the run holds; callers issue one call at a time.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/outcome.h"
#include "control/records.h"
#include "platform/desktop.h"
#include "platform/types.h"

namespace nimbrel {

// One call of `screenshot`, `click`, `move`, `drag`, `scroll`, `type`, `key`,
// `wait` or `ask_user` with its arguments. Never fails otherwise: refusals,
// failures and the end of the run are outcomes.
ActionOutcome execute_control_action(Desktop& desktop, EngineContext& run, std::string_view name,
                                     const nlohmann::json& args);

// True when a screen point lies on the control bar or within 24 logical
// pixels of it, where an action would hit or cover the bar.
bool in_controlbar_zone(const BarLayout& bar, PhysicalPosition point);

}  // namespace nimbrel
