// The program's exit path (normal mode on the fake shell, with the program's
// exit hook) while a hidden agent sign-in still waits for its login program.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/process_group.h"
#include "../support/real_children_desktop.h"
#include "agents/agent_sign_in.h"
#include "app/program_exit.h"
#include "app/startup.h"
#include "core/app_state.h"
#include "tools/shell_tool.h"
#include "tools/tool_dispatcher.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"
#include "platform/linux/linux_desktop.h"
#include "runtime/pool.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProgramExit, AWaitingHiddenSignInLeavesNoProcessOfItsGroup) {
  const fs::path root = fs::temp_directory_path() / ("program_exit_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "home");
  // The stand-in login program: starts a helper in its group, says who it
  // is, and waits for the user who never comes.
  const fs::path pid_file = root / "login.pid";
  std::ofstream(root / "bin" / "codex") << "#!/bin/sh\nsleep 1000 &\necho $$ > '" << pid_file.string()
                                        << ".tmp'\nmv '" << pid_file.string() << ".tmp' '" << pid_file.string()
                                        << "'\nwait\n";
  ::chmod((root / "bin" / "codex").c_str(), 0755);
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  ::setenv("PATH", (root / "bin").string().append(":/usr/bin:/bin").c_str(), 1);

  OpLog log;
  FakeDesktop desktop(log);
  FakeShell shell(log, desktop);
  desktop.set_known_folder(KnownFolder::profile, (root / "home").string());
  desktop.set_known_folder(KnownFolder::roaming_app_data, (root / "data").string());

  std::promise<Result<void>> answered;
  StartupHooks hooks;
  hooks.setup = [&](App& app) -> Result<void> {
    // The command's task, with children that are real processes.
    AgentSystem system{[](const ChildSpec& spec) { return start_linux_child(spec); }, folder_lookup_from(desktop),
                       &real_clock()};
    app.runtime().spawn_blocking([system, &answered] {
      answered.set_value(agent_sign_in(system, "settings", "codex", AppConfig{}, false));
    });
    return {};
  };
  hooks.stop_on_exit = [](App& app, std::shared_ptr<AgentManager>) { stop_on_program_exit(app); };

  // The user quits once the login program waits.
  std::thread quit([&] {
    for (int i = 0; i < 3000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
    shell.request_exit(0);
  });
  const int status = run_normal_mode(shell, desktop, hooks);
  quit.join();
  ::setenv("PATH", saved_path.c_str(), 1);

  EXPECT_EQ(status, 0);
  ASSERT_TRUE(fs::exists(pid_file)) << "the login program never started";
  int pgid = 0;
  std::ifstream(pid_file) >> pgid;
  ASSERT_GT(pgid, 1);
  // The sign-in gave up (no failure) before the program ended, and nothing
  // of its login program's group is left.
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(answer.get().has_value());
  EXPECT_EQ(testing::members_left_after_kill(pgid), std::vector<int>{});
  fs::remove_all(root);
}

TEST(ProgramExit, ARunningShellCommandEndsWithItsWholeSession) {
  // A command of the agent loop, started as the loop starts it, that leaves
  // a grandchild in a group of its own in its session and would run for
  // a minute. The user quits: the exit hook ends the command and its session
  // before the program ends, and the call answers that the quit stopped it.
  const fs::path root = fs::temp_directory_path() / ("program_exit_shell_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path shell_file = root / "shell";
  const fs::path moved_file = root / "moved";
  const auto published = [](const fs::path& file, const std::string& value) {
    return "echo " + value + " > " + file.string() + ".tmp; mv " + file.string() + ".tmp " + file.string();
  };
  // The grandchild moves to a group of its own and says who it is.
  const std::string script = "python3 -c \"import os, time; os.setpgid(0, 0); "
                             "open('" + moved_file.string() + ".tmp', 'w').write(str(os.getpid())); "
                             "os.rename('" + moved_file.string() + ".tmp', '" + moved_file.string() +
                             "'); time.sleep(300)\" &\n"
                             "while [ ! -s " + moved_file.string() + " ]; do sleep 0.05; done\n" +
                             published(shell_file, "$$") + "; exec sleep 300";

  OpLog log;
  FakeDesktop desktop(log);
  FakeShell shell(log, desktop);
  testing::RealChildrenDesktop children(desktop);
  desktop.set_known_folder(KnownFolder::roaming_app_data, (root / "data").string());

  std::promise<ToolOutcome> answered;
  StartupHooks hooks;
  hooks.setup = [&](App& app) -> Result<void> {
    RunningCommands* running = app.state<AppState>().running_commands.get();
    app.runtime().spawn_blocking([&app, &children, &answered, running, script] {
      ToolEnv env{children, app.clock(), nullptr, running};
      const nlohmann::json args{{"program", "sh"}, {"args", {"-c", script}}, {"timeout_sec", 60}};
      answered.set_value(execute_tool(env, "run_command", args));
    });
    return {};
  };
  hooks.stop_on_exit = [](App& app, std::shared_ptr<AgentManager>) { stop_on_program_exit(app); };

  std::thread quit([&] {
    for (int i = 0; i < 3000 && !fs::exists(shell_file); ++i) std::this_thread::sleep_for(10ms);
    shell.request_exit(0);
  });
  const int status = run_normal_mode(shell, desktop, hooks);
  quit.join();

  EXPECT_EQ(status, 0);
  int command = 0;
  int moved = 0;
  std::ifstream(shell_file) >> command;
  std::ifstream(moved_file) >> moved;
  ASSERT_GT(command, 1) << "the command never started";
  ASSERT_GT(moved, 1) << "the grandchild never started";
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(answer.get().result, (nlohmann::json{{"error", std::string(tools::kCommandEndedWithProgramText)}}));
  const bool command_left = testing::runs_after_kill(command);
  const bool moved_left = testing::runs_after_kill(moved);
  EXPECT_FALSE(command_left) << "the command outlived the program";
  EXPECT_FALSE(moved_left) << "the grandchild in a group of its own outlived the program";
  for (const int pid : {command, moved}) ::kill(pid, SIGKILL);
  fs::remove_all(root);
}

}  // namespace
}  // namespace nimbrel
