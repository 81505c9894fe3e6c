#include "app/program_exit.h"

#include "agents/agent_sign_in.h"
#include "control/run.h"
#include "core/app.h"

namespace nimbrel {

void stop_on_program_exit(App& app) {
  // Emptying the slot wakes the waiting sign-in, which ends its login program
  // with the program's whole group; its task is joined before the program ends.
  sign_in_slot().clear();
  stop_control_on_exit(app);
}

}  // namespace nimbrel
