#pragma once
// A computer of the test's own for the agent settings tests: a home folder, a
// data folder and a PATH that holds only the stand-in programs a test writes,
// all in a temporary folder. The bench puts PATH back when it goes.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_peer.h"
#include "agents/agent_status.h"
#include "agents/agent_table.h"
#include "agents/remote.h"
#include "platform/linux/linux_desktop.h"
#include "runtime/clock.h"

namespace nimbrel::testing {

// The text a console window runs after its command, so that it stays open.
inline const std::string kStayOpen = "\nexec \"${SHELL:-/bin/sh}\"";

// The install command of row `row` of `kind`'s program table.
inline std::string install_of(AgentKind kind, std::size_t row) {
  return std::string(agent_programs(kind)[row].install);
}

class AgentBench {
 public:
  // The stand-in programs go into the folder `bin_name` of the bench.
  explicit AgentBench(const std::string& bin_name = "bin") : bin_(tmp_.path() / bin_name), node_(node_path()) {
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(home());
    ::setenv("PATH", bin_.c_str(), 1);
  }
  ~AgentBench() { ::setenv("PATH", saved_path_.c_str(), 1); }
  AgentBench(const AgentBench&) = delete;
  AgentBench& operator=(const AgentBench&) = delete;

  std::filesystem::path root() const { return tmp_.path(); }
  const std::filesystem::path& bin() const { return bin_; }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path data() const { return root() / "data"; }
  // The node found before the bench narrowed PATH.
  const std::string& node() const { return node_; }

  // The profile folder is `home`, the roaming data folder `data`.
  FolderLookup folders() const {
    return [root = root()](KnownFolder f) -> std::optional<std::string> {
      if (f == KnownFolder::profile) return (root / "home").string();
      if (f == KnownFolder::roaming_app_data) return (root / "data").string();
      return std::nullopt;
    };
  }
  // Real children, the bench's folders and `clock`.
  AgentSystem system(Clock* clock = &real_clock()) const {
    return AgentSystem{[](const ChildSpec& spec) { return start_linux_child(spec); }, folders(), clock};
  }

  // A shell script `name` in `folder` (the PATH folder by default).
  std::filesystem::path program(const std::string& name, const std::string& body,
                                std::filesystem::path folder = {}) const {
    if (folder.empty()) folder = bin_;
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / name;
    std::ofstream(path) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The scripted SDK agent under `name`, with its log in `log`; it writes its
  // pid to the bench's "pid" file (see agent_pid).
  std::filesystem::path scripted(const std::string& name, const std::filesystem::path& log, nlohmann::json config,
                                 std::filesystem::path folder = {}) const {
    config["log"] = log.string();
    return program(name, "echo $$ > '" + (root() / "pid").string() + "'\nexec '" + node_ + "' '" +
                             NIMBREL_SCRIPTED_PEER + "' '" + config.dump() + "'",
                   folder);
  }
  std::uint32_t agent_pid() const { return static_cast<std::uint32_t>(std::stoul(read_file(root() / "pid"))); }

  // The program's known_hosts in the data folder, and writing it anew.
  std::filesystem::path known_hosts() const { return data() / "nimbrel" / "known_hosts"; }
  void write_known_hosts(const std::string& text) const {
    std::filesystem::create_directories(known_hosts().parent_path());
    std::ofstream(known_hosts()) << text;
  }
  // Scans the server's host keys and writes them to known_hosts, as
  // confirming the server's identity in Settings would.
  Result<void> confirm_host(const RemoteHermes& remote) const {
    auto keys = scan_host_key(system().ssh(), remote);
    if (!keys) return fail(keys.error());
    write_known_hosts(keys->keys);
    return {};
  }

 private:
  TempFolder tmp_;
  std::filesystem::path bin_;
  std::string node_;
  std::string saved_path_;
};

}  // namespace nimbrel::testing
