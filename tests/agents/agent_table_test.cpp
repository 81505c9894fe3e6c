// The agent table, the program search, the local launch and the agent folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent_peer.h"
#include "agents/agent_table.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;

// Checks how agent ids map to programs and install texts, how a program is found on disk, what
// launch spec results and which folder an agent works in. The searches run against real files: a
// Sandbox makes a folder under the system's temporary one, and its lookup places the profile and
// configuration folders inside it. EnvGuard sets or clears PATH for a scope, so the machine's own
// programs stay out of the results. The folder is named after the process id and emptied on
// construction, so two Sandboxes alive in one process would delete each other's files.
struct Sandbox {
  fs::path root;
  Sandbox() {
    root = fs::temp_directory_path() / ("agent_table_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~Sandbox() { fs::remove_all(root); }
  // Creates the folder when needed and writes a script of one line, since the tests only look for
  // programs and never run them. Passing false leaves out the execute bits (0644).
  fs::path program(const std::string& folder, const std::string& name, bool executable = true) {
    fs::create_directories(root / folder);
    const auto path = root / folder / name;
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
  }
  FolderLookup folders() const {
    // The root is copied into the lambda, so the lookup does not depend on the Sandbox object.
    // Folders other than these two are reported as absent.
    return [r = root](KnownFolder f) -> std::optional<std::string> {
      if (f == KnownFolder::profile) return (r / "home").string();
      if (f == KnownFolder::roaming_app_data) return (r / "config").string();
      return std::nullopt;
    };
  }
};

TEST(AgentTable, Ids) {
  EXPECT_EQ(parse_agent_id("codex"), AgentKind::codex);
  EXPECT_EQ(parse_agent_id("claude"), AgentKind::claude);
  EXPECT_EQ(parse_agent_id("antigravity"), AgentKind::antigravity);
  EXPECT_EQ(parse_agent_id("hermes"), AgentKind::hermes);
  // Ids are compared exactly: a capital letter, a leading space and an empty string are all
  // refused.
  for (const char* bad : {"Codex", "builtin", "", "Claude", " codex"}) {
    EXPECT_EQ(parse_agent_id(bad), fail("That is not an agent.")) << bad;
  }
  for (auto kind : {AgentKind::claude, AgentKind::codex, AgentKind::antigravity, AgentKind::hermes}) {
    // agent_id and parse_agent_id must undo each other for each kind in the list.
    EXPECT_EQ(parse_agent_id(agent_id(kind)), kind);
  }
}

// Every install entry is something a Linux user can act on: an npm command
// (which Nimbrel can run) or a pointer to the maker's page, never a PowerShell
// line such as "irm …/install.ps1 | iex".
TEST(AgentTable, InstallEntriesAreLinuxOnes) {
  for (auto kind : {AgentKind::claude, AgentKind::codex, AgentKind::antigravity, AgentKind::hermes}) {
    for (const AgentProgram& program : agent_programs(kind)) {
      const std::string_view install = program.install;
      SCOPED_TRACE(std::string(install));
      EXPECT_TRUE(install.starts_with("npm install -g --prefix ~/.local ") || install.starts_with("See ")) << program.name;
      for (const char* windows_only : {"irm ", "iex", ".ps1", "$env:", "powershell"}) {
        EXPECT_EQ(install.find(windows_only), std::string_view::npos) << windows_only;
      }
    }
  }
  EXPECT_EQ(std::string(agent_programs(AgentKind::antigravity)[0].install),
            "See antigravity.example.com/docs (its maker offers no install command for Linux)");
}

TEST(AgentTable, SearchOrderAndRules) {
  Sandbox box;
  // The one file that may be found; the others each break one rule, and their folders come earlier
  // in PATH.
  const auto later = box.program("later", "agy");
  box.program("first", "agy.ps1");
  box.program("first", "agy-not", true);
  box.program("plain", "agy", false);  // not executable
  fs::create_directories(box.root / "dir" / "agy");  // a folder is no program
  // Relative entries are skipped even when the program is below the current folder.
  const auto cwd = fs::current_path();
  // Makes the relative entry "bin" point at a real program, so that skipping it is a choice of the
  // search and not a missing file.
  fs::current_path(box.root);
  box.program("bin", "agy");
  {
    // In order: a relative entry, an empty one (which a shell would take as the current folder), a
    // folder with near misses of the name, a file without execute permission, a folder called agy,
    // and the valid one. Its trailing slash must not show up doubled in the result.
    EnvGuard path("PATH", "bin::" + (box.root / "first").string() + ":" + (box.root / "plain").string() + ":" +
                              (box.root / "dir").string() + ":" + (box.root / "later").string() + "/");
    EXPECT_EQ(find_agent_executable("agy", box.folders()), later.string());
    // From the folder "first" this path would reach a real program, so a name containing a slash
    // must be refused and not joined to the entries.
    EXPECT_EQ(find_agent_executable("../later/agy", box.folders()), std::nullopt);
  }
  // The old current folder is restored before the Sandbox removes the one the process was standing
  // in.
  fs::current_path(cwd);
  {
    EnvGuard path("PATH", std::nullopt);
    // With no PATH and an empty lookup there is nowhere to search, which gives no result and no
    // failure.
    EXPECT_EQ(find_agent_executable("agy", {}), std::nullopt);
    // The profile folder's .local/bin is searched even without a PATH; it is also where the npm
    // install commands put their programs.
    const auto local = box.program("home/.local/bin", "agy");
    EXPECT_EQ(find_agent_executable("agy", box.folders()), local.string());
  }
  {
    // Windows' folder variables name no folder of this system's programs.
    EnvGuard path("PATH", std::nullopt);
    EnvGuard local("LOCALAPPDATA", (box.root / "lad").string());
    EnvGuard roaming("APPDATA", (box.root / "ad").string());
    box.program("lad/hermes/hermes-agent/bin", "hermes");
    box.program("lad/agy", "agy");
    box.program("ad/npm", "claude");
    EXPECT_EQ(find_agent_executable("hermes", {}), std::nullopt);
    EXPECT_EQ(find_agent_executable("agy", {}), std::nullopt);
    EXPECT_EQ(find_agent_executable("claude", {}), std::nullopt);
  }
}

TEST(AgentTable, LocalLaunches) {
  Sandbox box;
  EnvGuard path("PATH", (box.root / "bin").string());
  AppConfig config;

  const auto claude = box.program("bin", "claude");
  // claude is there but its adapter is not, so the message names the adapter and gives the
  // adapter's own install command.
  auto missing_adapter = agent_launch_spec(AgentKind::claude, config, box.folders());
  EXPECT_EQ(missing_adapter.error(),
            "Claude Code is not installed: `claude-agent-acp` was not found. Install it with: npm install -g "
            "--prefix ~/.local --omit=optional @agentclientprotocol/claude-agent-acp@0.113.0");
  EXPECT_EQ(missing_agent_programs(agent_programs(AgentKind::claude), box.folders()).size(), 1u);
  fs::remove(claude);
  // With both programs absent the message names `claude`, the first of the two, so the user is led
  // through one step at a time.
  EXPECT_EQ(agent_launch_spec(AgentKind::claude, config, box.folders()).error(),
            "Claude Code is not installed: `claude` was not found. Install it with: npm install -g "
            "--prefix ~/.local @anthropic-ai/claude-code");

  box.program("bin", "claude");
  const auto adapter = box.program("bin", "claude-agent-acp");
  config.agent_models["claude"] = "opus";
  auto launch = agent_launch_spec(AgentKind::claude, config, box.folders());
  ASSERT_TRUE(launch.has_value()) << launch.error();
  EXPECT_EQ(launch->program, adapter.string());
  EXPECT_TRUE(launch->args.empty());
  // The adapter is what gets started; it learns through the environment which claude was found.
  EXPECT_EQ(launch->env, (std::vector<std::pair<std::string, std::string>>{
                             {"CLAUDE_CODE_EXECUTABLE", (box.root / "bin" / "claude").string()},
                             {"ENABLE_TOOL_SEARCH", "false"}}));
  EXPECT_EQ(launch->display_name, "Claude Code");
  EXPECT_EQ(launch->sign_in_hint, "Open Settings and choose Sign in.");
  EXPECT_EQ(launch->model, "opus");
  EXPECT_EQ(launch->remote_folder, std::nullopt);

  box.program("bin", "codex-acp");
  // An empty model is treated as none chosen, so the launch carries no model instead of an empty
  // string.
  config.agent_models["codex"] = "";
  auto codex = agent_launch_spec(AgentKind::codex, config, box.folders());
  ASSERT_TRUE(codex.has_value());
  EXPECT_EQ(codex->env, (std::vector<std::pair<std::string, std::string>>{{"INITIAL_AGENT_MODE", "read-only"}}));
  EXPECT_EQ(codex->preferred_modes, std::vector<std::string>{"read-only"});
  EXPECT_EQ(codex->model, std::nullopt);

  EXPECT_EQ(agent_launch_spec(AgentKind::hermes, config, box.folders()).error(),
            "Hermes is not installed: `hermes` was not found. Install it with: See hermes-agent.example.com/docs");
  box.program("bin", "agy");
  auto agy = agent_launch_spec(AgentKind::antigravity, config, box.folders());
  ASSERT_TRUE(agy.has_value());
  EXPECT_EQ(agy->args, std::vector<std::string>{"acp"});
  EXPECT_EQ(agy->preferred_modes, (std::vector<std::string>{"default", "ask", "read-only"}));

  // With the remote setting, Hermes goes over ssh (and needs its target).
  config.hermes_remote = true;
  // No local hermes exists either, yet the message is about the server's address: the remote
  // setting is looked at before any search for a local program.
  EXPECT_EQ(agent_launch_spec(AgentKind::hermes, config, box.folders()).error(),
            "Enter the server's address, such as 203.0.113.10 or hermes.example.com.");
}

TEST(AgentTable, AgentFolder) {
  Sandbox box;
  fs::create_directories(box.root / "work");
  const auto work = (box.root / "work").string();
  // Outer spaces are removed first and then the quotes, so a path pasted with both still works.
  EXPECT_EQ(ensure_agent_folder("  \"" + work + "\" ", box.folders()), fs::path(work));
  EXPECT_EQ(ensure_agent_folder("work", box.folders()), fail("The agent's folder does not exist: work"));
  // The message shows the path after that trimming, without the quotes.
  EXPECT_EQ(ensure_agent_folder(" \"/no/such\" ", box.folders()),
            fail("The agent's folder does not exist: /no/such"));
  std::ofstream(box.root / "file") << "x";
  // An existing path is not enough; it has to be a folder.
  EXPECT_FALSE(ensure_agent_folder((box.root / "file").string(), box.folders()).has_value());

  const auto workspace = box.root / "config" / "nimbrel" / "workspace";
  // A blank setting selects nimbrel/workspace in the configuration folder and creates it with its
  // parents. The call with "" below finds it already there and must succeed just the same.
  EXPECT_EQ(ensure_agent_folder("  ", box.folders()), workspace);
  EXPECT_TRUE(fs::is_directory(workspace));
  EXPECT_EQ(ensure_agent_folder("", box.folders()), workspace);

  std::ofstream(box.root / "blocked") << "x";
  // This lookup names an ordinary file as the configuration folder, so no folder can be made below
  // it. Only the start of the message is compared, because the rest depends on the system.
  auto blocked = ensure_agent_folder("", [&](KnownFolder) -> std::optional<std::string> {
    return (box.root / "blocked").string();
  });
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("The agent's workspace could not be made: ")) << blocked.error();
}

}  // namespace
}  // namespace nimbrel
