// The remote Hermes host: target checks, address parsing, user names, the ssh
// argument vectors, the launch over ssh, running one tool, and the wording of
// ssh failures.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/remote.h"
#include "platform/linux/linux_desktop.h"
#include "required_tool.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// The target check's wording, which remote_hermes_launch passes on unchanged. The address parser
// has a shorter sentence of its own, so the two tell which step refused.
const char* const kHostMessage = "Enter the server's address, such as 203.0.113.10 or hermes.example.com.";

// Starts from the defaults, which pass validation once host and user are set: port 22, the command
// "hermes", no key file and no workspace folder. A test then changes just the field it is about.
RemoteHermes target(std::string host = "203.0.113.10", std::string user = "root") {
  RemoteHermes r = default_remote_hermes();
  r.host = std::move(host);
  r.user = std::move(user);
  return r;
}

// A data folder of its own under the temporary folder.
struct TempData {
  // The name holds only the process number, so two objects alive at once in one process would
  // share the folder and the first to go would delete it for both. Keep one per test.
  std::filesystem::path root;
  TempData() {
    root = std::filesystem::temp_directory_path() / ("remote_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
  }
  ~TempData() { std::filesystem::remove_all(root); }
  // The data folder is the root itself (or `data_name` below it); the home
  // folder is "home" below the root.
  FolderLookup folders(std::string data_name = {}) const {
    // The root is captured by value, so the lookup can outlive the call. Nothing is created here:
    // folders("a${HOME}") only names root/a${HOME}, and a test that needs the folder makes it.
    // Other known folders give no value.
    return [r = root, data_name](KnownFolder f) -> std::optional<std::string> {
      if (f == KnownFolder::roaming_app_data) return (data_name.empty() ? r : r / data_name).string();
      if (f == KnownFolder::profile) return (r / "home").string();
      return std::nullopt;
    };
  }
};

TEST(RemoteAddress, ParseTable) {
  struct Case {
    const char* text;
    Result<ServerAddress> expected;
  };
  // The parser refuses only two things: a text that leaves no host, and a number too large for a
  // port. Odd hosts and port 0 pass through and are left to validate_remote_target.
  const auto bad_host = fail("Enter the server's address, such as 203.0.113.10.");
  const auto bad_port = fail("The port must be a number from 1 to 65535.");
  const std::vector<Case> cases = {
      {"ssh://ssh://root@server:2222///", ServerAddress{"root", "server", 2222}},
      {"203.0.113.10", ServerAddress{"", "203.0.113.10", 22}},
      {"fe80::1", ServerAddress{"", "fe80::1", 22}},
      {"[fe80::1]:22", ServerAddress{"", "[fe80::1]:22", 22}},
      {"server:", ServerAddress{"", "server:", 22}},
      {"server:ssh", ServerAddress{"", "server:ssh", 22}},
      {"server:65536", bad_port},
      {"server:0", ServerAddress{"", "server", 0}},
      {"server:00022", ServerAddress{"", "server", 22}},
      {"server:99999999999999999999", bad_port},
      {"me@you@server", ServerAddress{"me@you", "server", 22}},
      {"  alice @ host.example.com:2200  ", ServerAddress{"alice", "host.example.com", 2200}},
      {"SSH://host", ServerAddress{"", "SSH://host", 22}},
      {"", bad_host},
      {"   ", bad_host},
      {"ssh://", bad_host},
      {":22", bad_host},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_server_address(c.text), c.expected) << c.text;
}

TEST(RemoteTarget, ValidationTable) {
  TempData data;
  const auto key = data.root / "id_ed25519";
  // The content is no real key: validation asks only whether the path is a file and does not read
  // it.
  std::ofstream(key) << "key";
  // Changes one thing on a target that is otherwise valid, so the expected message can only come
  // from that change.
  auto with = [](auto change) {
    RemoteHermes r = target();
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    RemoteHermes target;
    Result<void> expected;
  };
  // The checks stop at the first problem, and the host comes before the port: the row with both
  // bad expects the host's message. The length limit lies between 253, which passes, and 254.
  // Blanks around a key path are dropped before the file is looked for and before it is named in
  // the message, so " /nope/key " is reported as "/nope/key".
  const std::vector<Case> cases = {
      {"valid", target(), {}},
      {"IPv6 literal", target("fe80::1"), {}},
      {"host name", target("hermes.example.com"), {}},
      {"host option", target("-oProxyCommand=x"), fail(kHostMessage)},
      {"host with blank", target("a b"), fail(kHostMessage)},
      {"host bracketed", target("[fe80::1]:22"), fail(kHostMessage)},
      {"host non-ASCII", target("hé.example"), fail(kHostMessage)},
      {"host empty", target(""), fail(kHostMessage)},
      {"host too long", target(std::string(254, 'a')), fail(kHostMessage)},
      {"host 253", target(std::string(253, 'a')), {}},
      {"host and port bad", with([](RemoteHermes& r) { r.host = "-x"; r.port = 0; }), fail(kHostMessage)},
      {"user empty", target("h", ""), fail("Enter the user name you sign in to the server with.")},
      {"user option", target("h", "-l"), fail("Enter the user name you sign in to the server with.")},
      {"user with @", target("h", "me@you"), fail("Enter the user name you sign in to the server with.")},
      {"port 0", with([](RemoteHermes& r) { r.port = 0; }), fail("The SSH port is usually 22.")},
      {"command with ;", with([](RemoteHermes& r) { r.command = "hermes;rm"; }),
       fail("The Hermes command may only hold letters, numbers, and . _ - / ~")},
      {"command with quote", with([](RemoteHermes& r) { r.command = "her'mes"; }),
       fail("The Hermes command may only hold letters, numbers, and . _ - / ~")},
      {"command blank", with([](RemoteHermes& r) { r.command = ""; }),
       fail("The Hermes command may only hold letters, numbers, and . _ - / ~")},
      {"command path", with([](RemoteHermes& r) { r.command = "~/.local/bin/hermes"; }), {}},
      {"key present, blanks around", with([&](RemoteHermes& r) { r.key_path = "  " + key.string() + " "; }), {}},
      {"key missing", with([&](RemoteHermes& r) { r.key_path = " /nope/key "; }),
       fail("The SSH key file does not exist: /nope/key")},
      {"key is a folder", with([&](RemoteHermes& r) { r.key_path = data.root.string(); }),
       fail("The SSH key file does not exist: " + data.root.string())},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_remote_target(c.target, data.folders()), c.expected) << c.name;

  // A key path is looked for as ssh is given it: "~" and relative paths in
  // the home folder; "${" (which ssh would expand) is refused.
  std::filesystem::create_directories(data.root / "home" / ".ssh");
  std::ofstream(data.root / "home" / ".ssh" / "nimbrel_hermes") << "key";
  // The two refusals quote the path differently. A missing file is shown as the user typed it,
  // with "~", while the "${" refusal shows the full path in the home folder that ssh would have
  // been given.
  const std::vector<std::pair<std::string, Result<void>>> keys = {
      {"~/.ssh/nimbrel_hermes", {}},
      {" .ssh/nimbrel_hermes ", {}},
      {"~/.ssh/missing", fail("The SSH key file does not exist: ~/.ssh/missing")},
      {"~/${HOME}/key", fail("ssh cannot use a key file whose path holds ${: " + (data.root / "home").string() +
                             "/${HOME}/key")},
  };
  for (const auto& [path, expected] : keys) {
    RemoteHermes r = target();
    r.key_path = path;
    EXPECT_EQ(validate_remote_target(r, data.folders()), expected) << path;
  }
}

TEST(RemoteTarget, CandidateUsers) {
  // Both names are lowercased and lose their blanks, so "Build Agent" becomes "buildagent". They
  // go before the fixed names, and a repeat is dropped where it comes second: "admin" leads here
  // and is missing after "debian".
  EXPECT_EQ(candidate_ssh_users(" Admin ", "Build Agent"),
            (std::vector<std::string>{"admin", "buildagent", "root", "ubuntu", "debian", "ec2-user"}));
  // A name starting with "-" could be read by ssh as an option, so it is left out rather than
  // repaired.
  EXPECT_EQ(candidate_ssh_users("", "-evil"),
            (std::vector<std::string>{"root", "ubuntu", "debian", "admin", "ec2-user"}));
  // "ROOT" becomes "root" and is listed once; the name with a letter outside ASCII is dropped.
  EXPECT_EQ(candidate_ssh_users("ROOT", "jürgen"),
            (std::vector<std::string>{"root", "ubuntu", "debian", "admin", "ec2-user"}));
  // Dots, underscores and dashes inside a name are fine, but 65 letters are too many.
  EXPECT_EQ(candidate_ssh_users("a.b_c-d", std::string(65, 'x')),
            (std::vector<std::string>{"a.b_c-d", "root", "ubuntu", "debian", "admin", "ec2-user"}));
}

TEST(RemoteSsh, KnownHostsNames) {
  RemoteHermes r = target("h.example");
  // This must be the name ssh itself looks up: the bare host on port 22, and "[host]:port" on any
  // other. With the wrong form a stored key would not be found.
  EXPECT_EQ(known_hosts_host_name(r), "h.example");
  r.port = 2222;
  EXPECT_EQ(known_hosts_host_name(r), "[h.example]:2222");
  TempData data;
  EXPECT_EQ(known_hosts_path(data.folders()), data.root / "nimbrel" / "known_hosts");
}

TEST(RemoteSsh, BaseArguments) {
  TempData data;
  RemoteHermes r = target("203.0.113.10", "root");
  r.port = 2222;
  const std::string hosts = (data.root / "nimbrel" / "known_hosts").string();
  // With StrictHostKeyChecking=yes ssh neither asks about an unknown host nor adds it, so only
  // keys confirmed in the program count. The known-hosts path is quoted because ssh splits this
  // option at blanks. The alive settings end a dead connection after about 3 x 15 = 45 seconds.
  const std::vector<std::string> common = {
      "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=\"" + hosts + "\"",
      "-o", "ConnectTimeout=15",         "-o", "ServerAliveInterval=15",
      "-o", "ServerAliveCountMax=3",     "-p", "2222"};
  // -T asks for no terminal, which would alter the bytes of the protocol, and BatchMode stops ssh
  // from waiting for a password that nobody can type.
  std::vector<std::string> batch = {"-T", "-o", "BatchMode=yes"};
  batch.insert(batch.end(), common.begin(), common.end());
  // "--" ends the options, so the destination cannot be read as one. Callers add the remote
  // command after it.
  batch.insert(batch.end(), {"--", "root@203.0.113.10"});
  EXPECT_EQ(ssh_base_args(r, data.folders(), false), batch);

  // -i takes its path as one argument, so quotes, blanks and backslashes inside go in unescaped;
  // only the blanks at the ends are trimmed.
  r.key_path = "  /home/u/.ssh/id \"1\" \\ ";
  // The interactive form has a terminal and no BatchMode, since here a person can answer ssh's
  // questions.
  std::vector<std::string> interactive = {"-t"};
  interactive.insert(interactive.end(), common.begin(), common.end());
  // Without IdentitiesOnly ssh would also offer keys from an agent, and a sign-in could succeed
  // with a key other than the chosen one.
  interactive.insert(interactive.end(), {"-i", "/home/u/.ssh/id \"1\" \\", "-o", "IdentitiesOnly=yes", "--",
                                         "root@203.0.113.10"});
  EXPECT_EQ(ssh_base_args(r, data.folders(), true), interactive);

  // A key path with "%" cannot go with -i (ssh expands it there); relative
  // paths are made absolute in the home folder.
  const std::string home = (data.root / "home").string();
  // As an option value the path is quoted and escaped: "%" becomes "%%", and quotes and
  // backslashes get a backslash in front. So /k/%d "q" \x turns into "/k/%%d \"q\" \\x", which ssh
  // reads back as the original.
  const std::vector<std::pair<std::string, std::vector<std::string>>> keys = {
      {"/keys/100%/id", {"-o", "IdentityFile=\"/keys/100%%/id\""}},
      {"/k/%d \"q\" \\x", {"-o", "IdentityFile=\"/k/%%d \\\"q\\\" \\\\x\""}},
      {"~/.ssh/nimbrel_hermes", {"-i", home + "/.ssh/nimbrel_hermes"}},
      {"keys/id", {"-i", home + "/keys/id"}},
      {"~/%d", {"-o", "IdentityFile=\"" + home + "/%%d\""}},
  };
  for (const auto& [key, expected] : keys) {
    r.key_path = key;
    auto args = ssh_base_args(r, data.folders(), false).value();
    // "2222" is the last of the common arguments, so the key's two arguments start right after it.
    // Of the next pair, at + 2 is "-o" and at + 3 its value.
    auto at = std::find(args.begin(), args.end(), "2222") + 1;
    EXPECT_EQ(std::vector<std::string>(at, at + 2), expected) << key;
    EXPECT_EQ(*(at + 3), "IdentitiesOnly=yes") << key;
  }

  // ssh expands "${NAME}" in both paths and offers no escape for it.
  r.key_path = "/keys/${USER}/id";
  EXPECT_EQ(ssh_base_args(r, data.folders(), false).error(),
            "ssh cannot use a key file whose path holds ${: /keys/${USER}/id");
  // The bad key path has to go first, or it could be reported in place of the data folder.
  r.key_path.clear();
  EXPECT_EQ(ssh_base_args(r, data.folders("a${HOME}"), false).error(),
            "ssh cannot use a data folder whose path holds ${: " + (data.root / "a${HOME}" / "nimbrel" / "known_hosts").string());
}

// What ssh itself makes of the built arguments (`ssh -G` prints the options
// it would use, after its own expansion of the known-hosts path).
TEST(RemoteSsh, SshReadsTheKnownHostsPathAsItIs) {
  TempData data;
  // A missing client fails the test instead of skipping it, so the escaping cannot go untested
  // unnoticed.
  if (!std::filesystem::exists("/usr/bin/ssh")) GTEST_FAIL() << "the OpenSSH client is needed (openssh-client)";
  // The folders need not exist, because `ssh -G` only prints its settings and makes no connection.
  const std::vector<std::string> folders = {"%d", "quote\"d", "back\\slash", "all %d %% \" \\ $HOME ~ #x"};
  for (const std::string& folder : folders) {
    const auto args = ssh_base_args(target("203.0.113.10", "root"), data.folders(folder), false);
    ASSERT_TRUE(args.has_value()) << args.error();
    // -G goes in front, since anything behind "--" would be taken as the destination or the remote
    // command.
    std::vector<std::string> query = {"-G"};
    query.insert(query.end(), args->begin(), args->end());
    auto shown = run_ssh_program([](const ChildSpec& spec) { return start_linux_child(spec); }, "/usr/bin/ssh", "ssh",
                                 query, std::nullopt);
    ASSERT_TRUE(shown.has_value()) << shown.error();
    ASSERT_TRUE(shown->success()) << shown->stderr_bytes;
    // The newlines on both sides make the whole line match, so a path that is only the beginning
    // of what ssh read does not pass.
    const std::string expected = "\nuserknownhostsfile " + (data.root / folder / "nimbrel" / "known_hosts").string() + "\n";
    EXPECT_NE(shown->stdout_bytes.find(expected), std::string::npos) << folder << "\n" << shown->stdout_bytes;
  }
}

TEST(RemoteSsh, AMissingToolNamesDebiansPackage) {
  TempData data;
  // A name that no package installs gives the same result with or without an OpenSSH client on the
  // machine.
  EXPECT_EQ(find_ssh_exe("ssh-nimbrel-missing", data.folders()).error(),
            "`ssh-nimbrel-missing` was not found. Install the OpenSSH client: Debian's package openssh-client.");
}

TEST(RemoteSsh, TunnelGoesBeforeTheDoubleDash) {
  AgentLaunch launch;
  launch.args = {"-T", "--", "root@h", "bash -lc 'exec hermes acp'"};
  // The options go before "--", as ssh would pass anything later to the server as part of the
  // command. Port 47001 on the server's loopback then leads to port 8123 on this machine.
  // ExitOnForwardFailure matters when 47001 is taken: without it ssh would go on with no tunnel.
  ssh_tunnel_args(launch, 47001, 8123);
  EXPECT_EQ(launch.args,
            (std::vector<std::string>{"-T", "-o", "ExitOnForwardFailure=yes", "-R", "127.0.0.1:47001:127.0.0.1:8123",
                                      "--", "root@h", "bash -lc 'exec hermes acp'"}));
  // With no "--" to go by, the options are put at the front.
  AgentLaunch bare;
  bare.args = {"x"};
  ssh_tunnel_args(bare, 1, 2);
  EXPECT_EQ(bare.args,
            (std::vector<std::string>{"-o", "ExitOnForwardFailure=yes", "-R", "127.0.0.1:1:127.0.0.1:2", "x"}));
}

TEST(RemoteSsh, LaunchOverSsh) {
  TempData data;
  AppConfig config;
  config.hermes_remote = true;
  config.remote = target("hermes.example.com", "deploy");
  config.agent_models["hermes"] = "big-model";

  // No known_hosts file exists yet, which counts as a connection that was never tested.
  auto first = remote_hermes_launch(config, data.folders());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "Open Settings and test the connection to your Hermes server first.");

  std::filesystem::create_directories(data.root / "nimbrel");
  // An empty file is enough to pass this first check; whether the host's key is in it is left to
  // ssh. The launch still fails, with the same message, because the workspace folder is not set.
  std::ofstream(data.root / "nimbrel" / "known_hosts") << "";
  auto no_folder = remote_hermes_launch(config, data.folders());
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error(), "Open Settings and test the connection to your Hermes server first.");

  config.remote.folder = "/home/deploy/nimbrel-workspace";
  // The folder is set by now, so the bad host is the only thing left to refuse. The good host is
  // put back afterwards for the launch that should work.
  config.remote.host = "-bad";
  EXPECT_EQ(remote_hermes_launch(config, data.folders()).error(), kHostMessage);
  config.remote.host = "hermes.example.com";

  auto launch = remote_hermes_launch(config, data.folders());
  // Only a missing client goes to the macro; any other error falls through to the assertion and
  // fails the test.
  if (!launch && launch.error().starts_with("`ssh` was not found")) NIMBREL_TOOL_MISSING("no ssh client here");
  ASSERT_TRUE(launch.has_value()) << launch.error();
  EXPECT_TRUE(launch->program.ends_with("/ssh"));
  EXPECT_EQ(launch->display_name, "Hermes");
  // The remote command is one argument, which the server hands to the user's shell. `bash -l`
  // reads the login profile, so a hermes on the PATH set there is found, and `exec` leaves no
  // shell in between. The single quotes are the reason why validation allows no quote in the
  // command.
  EXPECT_EQ(launch->args.back(), "bash -lc 'exec hermes acp'");
  EXPECT_EQ(launch->args[launch->args.size() - 2], "deploy@hermes.example.com");
  EXPECT_EQ(launch->args[launch->args.size() - 3], "--");
  EXPECT_EQ(launch->args[0], "-T");
  // ssh does not pass local variables to the server by default, so setting the agent's environment
  // here would have no effect on Hermes.
  EXPECT_TRUE(launch->env.empty());
  EXPECT_EQ(launch->preferred_modes, std::vector<std::string>{"default"});
  EXPECT_EQ(launch->sign_in_hint, "Open Settings and set Hermes up.");
  EXPECT_EQ(launch->remote_folder, "/home/deploy/nimbrel-workspace");
  EXPECT_EQ(launch->model, "big-model");

  // An empty name means that no model was chosen, and the launch must carry no model rather than
  // an empty one.
  config.agent_models["hermes"] = "";
  EXPECT_EQ(remote_hermes_launch(config, data.folders())->model, std::nullopt);
}

// Starts real processes, so the tests below cover pipes, time limits and exit codes as the system
// gives them.
ChildStarter real_children() { return [](const ChildSpec& spec) { return start_linux_child(spec); }; }

TEST(RemoteTool, RunsWithInputAndCollectsBothOutputs) {
  // `cat` ends only when its input is closed, so the runner has to close the pipe after writing
  // "in\n" or this would hang. The byte 0xff is not valid UTF-8 and must arrive unchanged. Exit
  // code 3 is still a result, not an error of the runner.
  auto out = run_ssh_program(real_children(), "/bin/sh", "sh",
                             {"-c", "cat; echo err >&2; printf '\\377'; exit 3"}, std::string("in\n"));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stdout_bytes, "in\n\xff");
  EXPECT_EQ(out->stderr_bytes, "err\n");

  // Without input, standard input is the null device.
  auto empty = run_ssh_program(real_children(), "/bin/sh", "sh", {"-c", "cat; echo done"}, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->success());
  EXPECT_EQ(empty->stdout_bytes, "done\n");
}

TEST(RemoteTool, ToolThatNeverEndsIsEnded) {
  const auto pid_file = std::filesystem::temp_directory_path() / ("remote_tool_" + std::to_string(::getpid()));
  // On a busy machine the shell may not have written its number before the
  // limit: the limit is doubled until it has, so the check below always has
  // a process to look for.
  int pid = 0;
  // The limits run 300 ms, 600 ms and so on up to 19.2 s, seven tries at most; the next doubling
  // would pass 20 s.
  for (auto limit = std::chrono::milliseconds(300); pid == 0 && limit <= 20s; limit *= 2) {
    // `exec` keeps the shell's process number, so $$ is also the number of the sleep. The number
    // is written to another name and then moved, which is atomic, so a reader never finds a
    // half-written file.
    auto out = run_ssh_program(real_children(), "/bin/sh", "sh",
                               {"-c", "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() +
                                          ".tmp' '" + pid_file.string() + "'; exec sleep 1000"},
                               std::nullopt, limit);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "The server did not answer in time.");
    // If the file is not there yet the read fails and pid stays 0, which starts the next round.
    std::ifstream in(pid_file);
    in >> pid;
  }
  std::filesystem::remove(pid_file);
  std::filesystem::remove(pid_file.string() + ".tmp");
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid) + "/cmdline") &&
               std::filesystem::file_size("/proc/" + std::to_string(pid) + "/cmdline") > 0);
}

TEST(RemoteTool, StopEndsTheToolAndHomeIsItsFolder) {
  // Declared before the thread that uses it, so it is destroyed after the thread has been joined.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // The stop comes after 100 ms, far below the 60 s limit, and gives the same message as running
  // out of time. A caller that must tell the two apart has to ask its own stop token.
  auto out = run_ssh_program(real_children(), "/bin/sh", "sh", {"-c", "exec sleep 1000"}, std::nullopt, 60s,
                             stop.get_token());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "The server did not answer in time.");

  // The last argument is the folder the tool runs in; the empty one before it is a stop token that
  // never fires. The variable is one that Windows reads, to keep the current folder out of the
  // search for programs.
  auto pwd = run_ssh_program(real_children(), "/bin/sh", "sh", {"-c", "pwd; echo $NoDefaultCurrentDirectoryInExePath"},
                             std::nullopt, 30s, {}, "/tmp");
  ASSERT_TRUE(pwd.has_value());
  EXPECT_EQ(pwd->stdout_bytes, "/tmp\n1\n");
}

TEST(RemoteTool, StartFailureNamesTheTool) {
  // The message uses the tool's name from the third argument, not the path. Only its beginning is
  // compared, since the rest is the system's reason.
  auto out = run_ssh_program(real_children(), "/nonexistent/ssh-keyscan", "ssh-keyscan", {}, std::nullopt);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().starts_with("`ssh-keyscan` could not start: ")) << out.error();
}

TEST(RemoteSsh, ErrorWordingTable) {
  // Known phrases are looked for in the whole text and a refused key goes before a lost
  // connection, as the row with both shows. Anything else falls back to the last line that is not
  // blank, trimmed and cut to 240 characters: "first\nsecond\n\n  \n" gives "second".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"root@h: Permission denied (publickey).\r\n",
       "The server refused the key. Add your public key to the server, and check the user name and key file."},
      {"ssh: connect to host h port 22: Connection refused",
       "The server could not be reached. Check the address and port."},
      {"ssh: Could not resolve hostname nowhere: Name or service not known",
       "The server could not be reached. Check the address and port."},
      {"@@@\nWARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!\n",
       "The server's identity is not the one you confirmed. Check it again before going on."},
      {"Host key verification failed.",
       "The server's identity is not the one you confirmed. Check it again before going on."},
      {"Permission denied\nConnection timed out",
       "The server refused the key. Add your public key to the server, and check the user name and key file."},
      {"# Tailscale SSH requires an additional check.\nTo authenticate, visit ...",
       "This server uses Tailscale SSH, which needs your approval once. In a terminal run `ssh user@address` (the "
       "same address as above), open the link it shows, approve it, then press Connect again."},
      {"first\nsecond\n\n  \n", "second"},
      {"  padded line \r\n", "padded line"},
      {std::string(300, 'e'), std::string(240, 'e')},
      {"", "SSH failed without saying why."},
      {" \n\t\n", "SSH failed without saying why."},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(classify_ssh_error(text), expected) << text;
}

TEST(RemoteSsh, TokenTest) {
  // The second argument lists characters refused only at the start, so "-a" fails and "a-" passes;
  // the third is the greatest length. Empty text, blanks and bytes outside ASCII fail whatever
  // those two say.
  EXPECT_TRUE(check_ssh_token("a", "", 1));
  EXPECT_FALSE(check_ssh_token("ab", "", 1));
  EXPECT_FALSE(check_ssh_token("", "", 5));
  EXPECT_FALSE(check_ssh_token("-a", "-", 5));
  EXPECT_TRUE(check_ssh_token("a-", "-", 5));
  EXPECT_FALSE(check_ssh_token(" a", "", 5));
  EXPECT_FALSE(check_ssh_token("\xc3\xa9", "", 5));
}

}  // namespace
}  // namespace nimbrel
