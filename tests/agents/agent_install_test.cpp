// Agent installation: which programs are missing is decided against stand-in
// programs on a PATH of the test's own, the console window is read from the
// fake desktop's operation log, and the command line it carries is run by a
// real /bin/sh to show what the window would do.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_bench.h"
#include "agent_peer.h"
#include "agents/agent_install.h"
#include "base/process.h"
#include "platform/fake/fake_desktop.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AgentBench;
using testing::install_of;
using testing::kStayOpen;
using testing::read_file;
using testing::TempFolder;

// The bench with its consoles opening on the fake desktop.
class InstallBench : public AgentBench {
 public:
  InstallBench() { desktop_.script_child("/bin/sh", {}); }

  OpLog& log() { return log_; }
  FakeDesktop& desktop() { return desktop_; }
  AgentSystem system() { return AgentSystem{child_starter_from(desktop_), folders()}; }

  // Runs the command line of the first console that opened as its window
  // would, with `shell` as the user's shell and the bench's PATH and home,
  // and waits for it to end.
  void run_console(const fs::path& shell) {
    const auto start = log_.entries("child.start").at(0);
    ProcessOptions o;
    o.argv = {start["program"].get<std::string>()};
    for (const auto& arg : start["args"]) o.argv.push_back(arg.get<std::string>());
    o.set_env = {{"SHELL", shell.string()}, {"PATH", bin().string()}, {"HOME", home().string()}};
    o.stdout_mode = Stdio::null;
    auto ran = Subprocess::start(o);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    ASSERT_TRUE(ran->wait().has_value());
  }

 private:
  OpLog log_;
  FakeDesktop desktop_{log_};
};

TEST(AgentInstall, OneConsoleRunsTheNpmStepsInTableOrder) {
  struct Case {
    const char* name;
    AgentKind kind;
    std::vector<std::string> present;
    bool npm;
    std::optional<std::string> line;  // none: nothing to install
  };
  const std::vector<Case> cases = {
      {"claude, both missing", AgentKind::claude, {}, true,
       install_of(AgentKind::claude, 0) + " && " + install_of(AgentKind::claude, 1)},
      {"claude, adapter missing", AgentKind::claude, {"claude"}, true, install_of(AgentKind::claude, 1)},
      {"codex", AgentKind::codex, {}, true, install_of(AgentKind::codex, 0)},
      {"codex without npm", AgentKind::codex, {}, false, std::nullopt},
      {"antigravity", AgentKind::antigravity, {}, true, std::nullopt},
      {"hermes", AgentKind::hermes, {}, true, std::nullopt},
      {"everything there", AgentKind::claude, {"claude", "claude-agent-acp"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    InstallBench bench;
    for (const auto& name : c.present) bench.program(name, "exit 0");
    if (c.npm) bench.program("npm", "exit 0");
    auto done = agent_install(bench.system(), "settings", agent_id(c.kind));
    const auto starts = bench.log().entries("child.start");
    if (!c.line) {
      EXPECT_EQ(done.error(), "There is nothing Nimbrel can install here.") << c.name;
      EXPECT_TRUE(starts.empty()) << c.name;
      continue;
    }
    EXPECT_TRUE(done.has_value()) << c.name << ": " << done.error();
    ASSERT_EQ(starts.size(), 1u) << c.name;
    EXPECT_EQ(starts[0], json({{"op", "child.start"},
                               {"program", "/bin/sh"},
                               {"args", {"-c", *c.line + kStayOpen}},
                               {"cwd", bench.home().string()},
                               {"env", {{"NoDefaultCurrentDirectoryInExePath", "1"}}},
                               {"visible_console", true}}))
        << c.name;
  }
  EXPECT_EQ(install_of(AgentKind::claude, 0), "npm install -g --prefix ~/.local @anthropic-ai/claude-code");
}

TEST(AgentInstall, RefusalsAndAWindowThatCannotOpen) {
  InstallBench bench;
  bench.program("npm", "exit 0");
  EXPECT_EQ(agent_install(bench.system(), "overlay", "Claude").error(), "Only Settings can do this.");
  EXPECT_EQ(agent_install(bench.system(), "settings", "Claude").error(), "That is not an agent.");
  EXPECT_TRUE(bench.log().entries("child.start").empty());

  bench.desktop().failures().set("child.start", "no terminal emulator was found");
  EXPECT_EQ(agent_install(bench.system(), "settings", "codex").error(),
            "The window could not open: no terminal emulator was found");
}

// What the window's shell does with the line: the chain stops at the first
// failing command, and the window stays open either way.
TEST(AgentInstall, ConsoleChainStopsAtTheFirstFailureAndStaysOpen) {
  InstallBench bench;
  const fs::path trace = bench.root() / "trace";
  bench.program("npm", "echo \"npm $*\" >> '" + trace.string() + "'; [ \"$5\" != @anthropic-ai/claude-code ]");
  ASSERT_TRUE(agent_install(bench.system(), "settings", "claude").has_value());
  ASSERT_NO_FATAL_FAILURE(
      bench.run_console(bench.program("stay-open", "echo 'window stays open' >> '" + trace.string() + "'")));
  EXPECT_EQ(read_file(trace), "npm install -g --prefix " + bench.home().string() +
                                  "/.local @anthropic-ai/claude-code\nwindow stays open\n");
}

// The line installs into the user's own ~/.local, which needs no root, and
// the programs land in ~/.local/bin, where the program finds them. The
// stand-in npm installs as npm does: `<prefix>/bin/<program>`.
TEST(AgentInstall, TheLineInstallsWhereTheProgramLooks) {
  InstallBench bench;
  bench.program("npm",
                "[ \"$1 $2 $3\" = 'install -g --prefix' ] || exit 1\n"
                "case \"$4\" in \"$HOME\"/.local) ;; *) exit 1 ;; esac\n"
                "for a; do case \"$a\" in *claude-code) p=claude ;; *claude-agent-acp@*) p=claude-agent-acp ;; esac; done\n"
                "mkdir -p \"$4/bin\" && printf '#!/bin/sh\\n' > \"$4/bin/$p\" && chmod +x \"$4/bin/$p\"");
  ASSERT_TRUE(agent_install(bench.system(), "settings", "claude").has_value());
  ASSERT_NO_FATAL_FAILURE(bench.run_console(bench.program("stay-open", "exit 0")));
  for (const char* program : {"claude", "claude-agent-acp"}) {
    EXPECT_TRUE(fs::exists(bench.home() / ".local" / "bin" / program)) << program;
  }
  EXPECT_TRUE(missing_agent_programs(agent_programs(AgentKind::claude), bench.folders()).empty());
}

TEST(AgentInstall, QuotedTextReachesTheShellAsOneWordUnchanged) {
  const std::vector<std::string> texts = {
      "/home/me/bin/claude", "/home/it's mine/claude", "/tmp/$(touch pwned)/x", "/tmp/`touch pwned`/x",
      "a b\tc\nd", "back\\slash \"quoted\" $HOME *", "", "''"};
  TempFolder tmp;
  for (const auto& text : texts) {
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "printf '%s|' " + quote_for_console(text) + "; printf '%s' \"$#\""};
    o.stdout_mode = Stdio::pipe;
    o.working_dir = tmp.path();
    auto ran = Subprocess::start(o);
    ASSERT_TRUE(ran.has_value());
    auto out = ran->communicate("");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stdout_bytes, text + "|0") << text;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
}

}  // namespace
}  // namespace nimbrel
