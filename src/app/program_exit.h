#pragma once
// What the program does when it quits, on the loop thread's behalf, before
// its tasks are stopped and joined: a hidden agent sign-in that still waits
// gives up (its login program's process group is ended as it does), the
// shell commands still running end with their sessions, a control run still
// going ends, and the coding agents stop.
namespace nimbrel {

class App;

void stop_on_program_exit(App& app);

}  // namespace nimbrel
