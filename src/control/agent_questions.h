#pragma once
// A coding agent's permission questions during a control run: asked in the
// run's control bar. The run hands `control_permission_asker` to its agent
// turn, so the agents unit never reaches into computer control.
#include <memory>
#include <stop_token>

#include "agents/permissions.h"
#include "control/state.h"

namespace nimbrel {

// Control-bar question: waits until the run is running, shows the question
// and waits for the answer (at most 120 s); yes only when the user allowed
// it and the run has not ended.
bool ask_control_permission(ControlHub& hub, const ApprovalRequest& request, std::stop_token token = {});

// The asker of a control run's agent turn.
PermissionAsker control_permission_asker(std::shared_ptr<ControlHub> hub);

}  // namespace nimbrel
