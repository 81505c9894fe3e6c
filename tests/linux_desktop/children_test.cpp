// Children from an argument vector, known folders and the system's facts.
// These need no display, but run on the same backend object.
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "special_files.h"
#include "tests/linux_desktop/desktop_fixture.h"
// After the fixture: Xlib's macros would break the test headers.
#include "platform/linux/linux_desktop.h"

namespace nimbrel::testing {
namespace {

// Runs real programs through the desktop object and checks their output, exit codes and lifetime,
// then looks up folders under a temporary home. Tests that need a child's whole output drain it
// with read_all before asking for the exit code. The lifetime tests differ in what ends the child:
// killing its tree, dropping its handle, or destroying its launcher. The folder test changes this
// process's environment between lookups and puts HOME back afterwards.
class ChildrenTest : public DesktopTest {
 protected:
  // Blocks until the stream ends, which an empty piece marks, so call it only when the child will
  // close that stream. A read error fails the test but still returns what was gathered.
  std::string read_all(ChildProcess& child, bool err) {
    std::string all;
    while (true) {
      auto piece = err ? child.read_stderr() : child.read_stdout();
      EXPECT_TRUE(piece.has_value());
      if (!piece || piece->empty()) return all;
      all += *piece;
    }
  }
};

TEST_F(ChildrenTest, PipesEnvironmentAndWorkingFolder) {
  setenv("NIMBREL_TEST_DROP", "present", 1);
  ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "echo \"$GREETING ${NIMBREL_TEST_DROP:-gone} $(pwd)\"; echo oops >&2; cat; exit 7"};
  // A value of nullopt removes the inherited variable, so the script's `:-gone` fallback prints
  // "gone" rather than "present".
  spec.env = {{"GREETING", "hello world"}, {"NIMBREL_TEST_DROP", std::nullopt}};
  spec.working_dir = "/tmp";
  spec.stdin_mode = StdioMode::pipe;
  auto child = desktop_->start_child(spec);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_GT((*child)->pid(), 0u);
  // The script's cat ends only at end of input, so stdin must be closed before stdout is read to
  // its end.
  ASSERT_TRUE((*child)->write_stdin("from stdin\n").has_value());
  (*child)->close_stdin();
  EXPECT_EQ(read_all(**child, false), "hello world gone /tmp\nfrom stdin\n");
  EXPECT_EQ(read_all(**child, true), "oops\n");
  auto code = (*child)->wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 7);
  // The kernel reports an exit status once, so the handle must keep the code from wait() for later
  // calls.
  EXPECT_EQ((*child)->try_wait(), std::optional<int>(7));
  unsetenv("NIMBREL_TEST_DROP");

  // Arguments are never a shell string.
  spec = {};
  spec.program = "printf";
  // printf reuses its format for each remaining argument, so three arguments give three pieces
  // ending in "|". A shell would have expanded $(echo no) and dropped the quotes.
  spec.args = {"%s|", "a b", "$(echo no)", "'q'"};
  child = desktop_->start_child(spec);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(read_all(**child, false), "a b|$(echo no)|'q'|");
  EXPECT_EQ((*child)->wait().value_or(-1), 0);

  spec = {};
  spec.program = "/nonexistent/program";
  EXPECT_FALSE(desktop_->start_child(spec).has_value());
}

TEST_F(ChildrenTest, KillTreeEndsTheChildAndWhatItStarted) {
  ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "sleep 300 & echo $!; sleep 300"};
  auto child = desktop_->start_child(spec);
  ASSERT_TRUE(child.has_value());
  std::string line;
  // Output may arrive in fragments, so pieces are joined up to the newline. read_all would not do
  // here: both sleeps hold stdout open.
  while (line.find('\n') == std::string::npos) {
    auto piece = (*child)->read_stdout();
    ASSERT_TRUE(piece.has_value());
    ASSERT_FALSE(piece->empty());
    line += *piece;
  }
  const pid_t grandchild = std::stoi(line);
  EXPECT_FALSE((*child)->try_wait().has_value());
  ASSERT_TRUE((*child)->kill_tree().has_value());
  EXPECT_EQ((*child)->wait().value_or(-1), 128 + SIGKILL);
  // The grandchild is not ours to wait for, so signal 0 merely probes its pid. A killed process
  // still answers until it is reaped, hence the polling.
  EXPECT_TRUE(eventually([&] { return kill(grandchild, 0) != 0 && errno == ESRCH; }));
}

TEST_F(ChildrenTest, DroppingTheHandleLeavesTheChildRunning) {
  const auto marker = std::filesystem::temp_directory_path() / ("nimbrel-drop-" + std::to_string(getpid()));
  std::filesystem::remove(marker);
  ChildSpec spec;
  spec.program = "sh";
  // The sleep gives the handle time to be dropped first. The 200000 bytes exceed a default 64 KiB
  // pipe, so a pipe left open but unread would stall the script before it writes the marker.
  spec.args = {"-c", "sleep 0.3; yes | head -c 200000; echo done > \"$1\"", "sh", marker.string()};
  {
    auto child = desktop_->start_child(spec);
    ASSERT_TRUE(child.has_value());
  }
  // The shell creates the file before echo fills it, so existence alone is not enough.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker) && std::filesystem::file_size(marker) > 0; }));
  std::filesystem::remove(marker);
}

TEST_F(ChildrenTest, AChildEndedWithTheProgramOutlivesTheThreadThatAskedButNotTheLauncher) {
  ChildSpec spec;
  spec.program = "sleep";
  spec.args = {"300"};
  spec.stdout_mode = StdioMode::null;
  spec.stderr_mode = StdioMode::null;
  spec.end_with_program = true;
  auto launcher = std::make_unique<ChildLauncher>();
  Result<std::unique_ptr<ChildProcess>> child = fail("not started");
  // Asked for from a thread that ends at once, as a pool thread may.
  std::thread([&] { child = start_linux_child(spec, launcher.get()); }).join();
  ASSERT_TRUE(child.has_value()) << child.error();
  // Passes only if the child is still running after 300 ms of polling.
  EXPECT_FALSE(eventually([&] { return (*child)->try_wait().has_value(); }, std::chrono::milliseconds(300)));
  // The launcher's end, with the program's, ends the child (SIGKILL).
  launcher.reset();
  EXPECT_EQ((*child)->wait().value_or(-1), 128 + SIGKILL);
}

TEST_F(ChildrenTest, KnownFoldersAndSystemFacts) {
  const char* old_home = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string saved_home = old_home != nullptr ? old_home : "";
  const auto home = std::filesystem::temp_directory_path() / ("nimbrel-home-" + std::to_string(getpid()));
  std::filesystem::create_directories(home / "cfg");
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(desktop_->known_folder(KnownFolder::profile), home.string());
  EXPECT_EQ(desktop_->known_folder(KnownFolder::roaming_app_data), (home / ".config").string());
  EXPECT_EQ(desktop_->known_folder(KnownFolder::downloads), (home / "Downloads").string());
  setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next lookup.
  std::ofstream(home / "cfg" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                  << "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
  EXPECT_EQ(desktop_->known_folder(KnownFolder::roaming_app_data), (home / "cfg").string());
  EXPECT_EQ(desktop_->known_folder(KnownFolder::downloads), (home / "Téléchargements").string());
  // The file has no documents entry, so the default name under HOME applies.
  EXPECT_EQ(desktop_->known_folder(KnownFolder::documents), (home / "Documents").string());
  // A user-dirs.dirs that is a pipe nobody writes is not waited on.
  std::filesystem::remove(home / "cfg" / "user-dirs.dirs");
  // Opening a FIFO for reading normally blocks until a writer appears; the lookup must instead
  // fall back to Downloads.
  ASSERT_EQ(::mkfifo((home / "cfg" / "user-dirs.dirs").c_str(), 0600), 0);
  test::expect_returns_without_waiting("user-dirs.dirs as a FIFO", [&] {
    EXPECT_EQ(desktop_->known_folder(KnownFolder::downloads), (home / "Downloads").string());
  });
  unsetenv("XDG_CONFIG_HOME");
  if (old_home != nullptr) {
    setenv("HOME", saved_home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  std::filesystem::remove_all(home);

  EXPECT_EQ(desktop_->os_name(), "linux");
  utsname name{};
  uname(&name);
  EXPECT_EQ(desktop_->arch(), std::string(name.machine));
}

}  // namespace
}  // namespace nimbrel::testing
