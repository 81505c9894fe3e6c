#include "app/program_exit.h"

#include "agents/agent_sign_in.h"
#include "control/run.h"
#include "core/app.h"
#include "core/app_state.h"

namespace nimbrel {

void stop_on_program_exit(App& app) {
  // Emptying the slot wakes the waiting sign-in, which ends its login program
  // with the program's whole group; its task is joined before the program ends.
  sign_in_slot().clear();
  // Every process of a running shell command's session, as its time limit would.
  if (auto state = app.try_state<AppState>()) state->running_commands->end_all();
  stop_control_on_exit(app);
}

}  // namespace nimbrel
