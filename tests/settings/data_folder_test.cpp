// The data folder and config.json on real files in a private temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "settings/data_folder.h"
#include "settings/data_folder_lock.h"
#include "special_files.h"
#include "test_support.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary folder and a DataFolder that looks folders up beneath it.
// Members are initialised in the order declared, and each builds on an earlier one: `folders`
// needs `tmp`, `data` needs `folders`, and `config_file` needs `dir`. Reordering them would read
// members before they exist.
class DataFolderTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  FolderLookup folders = test::folders_under(tmp.path());
  DataFolder data{folders};
  fs::path dir = tmp.path() / "config" / "nimbrel";
  fs::path config_file = dir / "config.json";

  // The ten required keys, with `agent` and `provider` as given ("" leaves out).
  static std::string stored(const std::string& provider, const std::string& agent) {
    std::string text = R"({"default_model":"m","vision_model":"v","system_prompt":"s","reversal_threshold":3,)"
                       R"("window_ms":600,"min_displacement":30,"cooldown_ms":2000,"capture_radius":350,)"
                       R"("overlay_width":440,"overlay_height":520,"openai_api_key":"sk")";
    if (!provider.empty()) text += R"(,"provider":")" + provider + "\"";
    // `agent` goes in as raw JSON while `provider` gets its quotes here. Callers use that to store
    // null, or to add further members after the agent's value, as the case with a malformed remote
    // does.
    if (!agent.empty()) text += R"(,"agent":)" + agent;
    return text + "}";
  }
};

TEST_F(DataFolderTest, ConfigDirAsksTwiceThenFallsBackToCurrentFolder) {
  EXPECT_EQ(config_dir(folders), dir);

  int calls = 0;
  auto second_time = [&](KnownFolder) -> std::optional<std::string> {
    // Only the second call answers, so the result shows that a first failed lookup is tried again
    // before the fallback is used.
    return ++calls == 2 ? std::optional<std::string>("/r") : std::nullopt;
  };
  EXPECT_EQ(config_dir(second_time), fs::path("/r/nimbrel"));

  calls = 0;
  auto never = [&](KnownFolder) -> std::optional<std::string> { ++calls; return std::nullopt; };
  EXPECT_EQ(config_dir(never), fs::path("./nimbrel"));
  // Exactly two lookups: the fallback to the current folder comes after one retry, not after an
  // open-ended loop.
  EXPECT_EQ(calls, 2);
}

TEST_F(DataFolderTest, NoFileGivesDefaultRecordAndCreatesNothing) {
  EXPECT_EQ(data.load_config(), default_app_config(folders));
  EXPECT_EQ(data.load_config().read_allowed_roots, std::vector<std::string>{(tmp.path() / "home").string()});
  // Looks at the parent of the data folder, so this fails if loading creates even an empty folder
  // on the way.
  EXPECT_FALSE(fs::exists(tmp.path() / "config"));
}

TEST_F(DataFolderTest, LoadConfigFallbackAndMigration) {
  struct Case {
    std::string name;
    std::string bytes;
    bool is_default;
    std::string provider;
    // What the one log line says after the file's path; empty: no line.
    std::string logged;
  };
  AppConfig def = default_app_config(folders);
  // Sixteen values reach just as far as overlay_height, so the agent field is not given and the
  // migration applies to this form too.
  const std::string positional_openai =
      R"(["openai","http://localhost:11434","","","","m","v","","s",3,600,30,2000,350,440,520])";
  const std::string unread = " cannot be read as a settings record (";
  const std::string migrated = " has no \"agent\" field, so its provider \"openai\" is taken as \"managed\"";
  std::string wrong_window = stored("openai", R"("builtin")");
  // The first "600" in the text is the value of window_ms; putting quotes around it turns the
  // number into a string.
  wrong_window.replace(wrong_window.find("600"), 3, R"("600")");
  const std::vector<Case> cases = {
      {"{}", "{}", true, "managed", unread + "missing field `default_model` at line 1 column "},
      {"only a provider", R"({"provider":"openai"})", true, "managed",
       unread + "missing field `default_model` at line 1 column "},
      {"no agent member: migrated", stored("openai", ""), false, "managed", migrated},
      {"no agent member, managed anyway", stored("managed", ""), false, "managed", ""},
      {"agent member kept", stored("openai", R"("builtin")"), false, "openai", ""},
      {"agent member of any value", stored("groq", R"(null)"), true, "managed",
       unread + "field `agent`: invalid type: null, expected a string at line 1 column "},
      {"a field of the wrong type", wrong_window, true, "managed",
       unread + "field `window_ms`: invalid type: string \"600\", expected u64 at line 1 column "},
      {"a member of remote of the wrong type",
       stored("openai", R"("builtin","remote":{"host":"h","port":"22"})"), true, "managed",
       unread + "field `remote`: invalid type: string \"22\""},
      {"positional form: migrated", positional_openai, false, "managed", migrated},
      {"trailing text", stored("openai", R"("builtin")") + "x", true, "managed",
       unread + "trailing characters at line 1 column "},
      {"byte-order mark", "\xEF\xBB\xBF" + stored("openai", R"("builtin")"), true, "managed",
       unread + "expected value at line 1 column 1)"},
      {"invalid UTF-8", stored("openai\xC3\x28", R"("builtin")"), true, "managed",
       unread + "its bytes are not UTF-8 text)"},
      {"empty file", "", true, "managed", unread + "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_bytes(config_file, c.bytes);
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this one call, so the log compared below holds nothing but
    // what the load itself printed.
    AppConfig got = data.load_config();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.provider, c.provider);
    if (c.is_default) {
      EXPECT_EQ(got, def);
    } else {
      // "managed" is the provider of the default record as well as of a migrated one, so the
      // provider alone cannot tell them apart. The stored model "m" shows that the file's own
      // record was used.
      EXPECT_EQ(got.default_model, "m");
    }
    EXPECT_EQ(test::read_bytes(config_file), c.bytes) << "load_config must not write";
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      const std::string head = "[settings] " + config_file.string();
      EXPECT_TRUE(log.starts_with(head + c.logged)) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      // A refused file's line ends by saying that defaults are used. A migrated one ends with the
      // quoted provider name, because its other settings are kept.
      EXPECT_TRUE(log.ends_with(c.logged.starts_with(unread) ? "; the default settings are used\n" : "\"\n")) << log;
    }
  }

  // No file at all is the ordinary first start: nothing to say.
  fs::remove(config_file);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(data.load_config(), def);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A config.json that is a pipe, a socket or a device is refused at once on
// every read, each time with the log line; saving keeps it aside first.
TEST_F(DataFolderTest, ConfigThatIsNoRegularFileIsRefusedAtOnce) {
  fs::create_directories(dir);
  // The special files live outside `dir`, since each round deletes that folder; removing it takes
  // away the link but leaves the target for later.
  const fs::path elsewhere = tmp.path() / "special";
  fs::create_directories(elsewhere);
  const test::SpecialFiles special(elsewhere);
  const AppConfig def = default_app_config(folders);
  const std::string said = "[settings] " + config_file.string() +
                           " cannot be read as a settings record (not a regular file); the default settings are used\n";
  auto cases = special.all();
  // An empty target marks the case where config.json is itself the pipe and not a link to one.
  cases.emplace_back("a FIFO in its own place", fs::path());
  for (const auto& [what, target] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (target.empty()) {
      ASSERT_EQ(::mkfifo(config_file.c_str(), 0600), 0);
    } else {
      fs::create_symlink(target, config_file);
    }
    // Reading twice shows that a refusal neither changes the entry nor silences the log line for
    // the next start.
    for (int read = 0; read < 2; ++read) {
      ::testing::internal::CaptureStderr();
      // Opening a pipe for reading normally blocks until a writer appears, so a plain open would
      // hang the program at startup.
      test::expect_returns_without_waiting(what, [&] { EXPECT_EQ(data.load_config(), def); });
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), said);
    }
    ::testing::internal::CaptureStderr();
    test::expect_returns_without_waiting(what, [&] { EXPECT_TRUE(data.save_config_default(def)); });
    ::testing::internal::GetCapturedStderr();
    // symlink_status looks at the entry itself and does not follow it. What was kept aside must be
    // the link or the pipe, not a copy of what it leads to.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "config.json.bad")) ||
                fs::is_fifo(fs::symlink_status(dir / "config.json.bad")));
    EXPECT_EQ(data.load_config(), def);
  }
}

TEST_F(DataFolderTest, SaveWritesPrivateFolderAndFileThatReadBack) {
  AppConfig config = default_app_config(folders);
  config.agent = "codex";
  config.openai_api_key = "sk-secret";
  ASSERT_TRUE(data.save_config_default(config));
  EXPECT_EQ(test::mode_of(dir), 0700u);
  EXPECT_EQ(test::mode_of(config_file), 0600u);
  // The file holds exactly the pretty form, with nothing added before or after it.
  EXPECT_EQ(test::read_bytes(config_file), write_app_config_pretty(config));
  EXPECT_EQ(data.load_config(), config);

  // A rewrite keeps the mode and leaves no temporary file behind.
  config.agent = "claude";
  ASSERT_TRUE(data.save_config_default(config));
  EXPECT_EQ(test::mode_of(config_file), 0600u);
  // One entry in the folder means config.json alone, so the replaced version and any temporary
  // file are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(data.load_config().agent, "claude");
}

// Writer and reader agree on one bound: a record whose text would pass it is
// not saved, and the one already stored stays readable; a file just within
// it reads.
TEST_F(DataFolderTest, ConfigStaysWithinItsReadBound) {
  AppConfig config = default_app_config(folders);
  ASSERT_TRUE(data.save_config_default(config));
  const std::string before = test::read_bytes(config_file);

  AppConfig huge = config;
  // The prompt alone is as long as the limit, so the rest of the record is certain to push the
  // text over it.
  huge.system_prompt = std::string(kConfigFileLimit, 'p');
  auto saved = data.save_config_default(huge);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "File too large (os error 27)");
  EXPECT_EQ(test::read_bytes(config_file), before);

  // Sizes the prompt so that the file is exactly at the limit. With a limit of 1000, a stored file
  // of 300 and a default prompt of 50, the other fields take 250 bytes and the new prompt gets
  // 750. This counts on both prompts being written without escapes, one byte for each character.
  huge.system_prompt.resize(kConfigFileLimit - before.size() + config.system_prompt.size());
  ASSERT_TRUE(data.save_config_default(huge));
  EXPECT_EQ(fs::file_size(config_file), kConfigFileLimit);
  EXPECT_EQ(data.load_config(), huge);
  // Neither the refused save nor the largest accepted file may cause the stored settings to be set
  // aside as unreadable.
  EXPECT_FALSE(fs::exists(dir / "config.json.bad"));
}

TEST_F(DataFolderTest, UnwritableFolderGivesSystemErrorText) {
  // A file where the data folder's parent should be.
  test::write_bytes(tmp.path() / "config", "not a folder");
  // Creating the data folder fails because its parent is a regular file, and the system's own
  // error text must reach the caller unchanged.
  auto saved = data.save_config_default(default_app_config(folders));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
  // The welcome is then shown at every start.
  EXPECT_TRUE(data.check_welcome_version("2.0.0"));
  EXPECT_TRUE(data.check_welcome_version("2.0.0"));
}

TEST_F(DataFolderTest, WelcomeVersion) {
  const fs::path file = dir / "welcome_version";
  EXPECT_TRUE(data.check_welcome_version("2.0.0"));
  EXPECT_EQ(test::read_bytes(file), "2.0.0");
  EXPECT_EQ(test::mode_of(dir), 0700u);
  EXPECT_EQ(test::mode_of(file), 0600u);
  EXPECT_FALSE(data.check_welcome_version("2.0.0"));

  test::write_bytes(file, "\xE2\x80\xA8 2.0.0\r\n");  // U+2028, blanks and a line end around it
  // The stored version still matches with blanks around it, and a match writes nothing, so the odd
  // bytes stay as they were.
  EXPECT_FALSE(data.check_welcome_version("2.0.0"));
  EXPECT_EQ(test::read_bytes(file), "\xE2\x80\xA8 2.0.0\r\n");

  test::write_bytes(file, "1.9.0");
  EXPECT_TRUE(data.check_welcome_version("2.0.0"));
  EXPECT_EQ(test::read_bytes(file), "2.0.0");
  // The whole version string counts: 2.0.0 is a prefix of 2.0.0-RC, yet the welcome is due again
  // and the new text is stored.
  EXPECT_TRUE(data.check_welcome_version("2.0.0-RC"));
  EXPECT_EQ(test::read_bytes(file), "2.0.0-RC");
}

TEST(ApiKeyForProvider, PicksTheProvidersKey) {
  AppConfig c;
  c.openai_api_key = "o";
  c.groq_api_key = "g";
  c.anthropic_api_key = "a";
  // Names are matched exactly, so "Groq" with a capital finds no key. A provider without a key of
  // its own gives an empty string, not another provider's key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"anthropic", "a"}, {"openai", "o"}, {"groq", "g"}, {"Groq", ""}, {"managed", ""}, {"ollama", ""}, {"", ""}};
  for (const auto& [provider, key] : cases) {
    c.provider = provider;
    EXPECT_EQ(api_key_for_provider(c), key) << provider;
  }
}

// One program per data folder: the lock is exclusive while held (flock works
// per open file, so a second open in this process stands for a second start),
// and free again once the holder ends.
TEST_F(DataFolderTest, TheFolderLockAdmitsOneHolderAtATime) {
  // The result has two layers: the outer one fails if the lock could not be made at all, while an
  // empty inner value means that another holder has it.
  auto first = lock_data_folder(dir);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(test::mode_of(dir), 0700u);

  auto second = lock_data_folder(dir);
  ASSERT_TRUE(second) << second.error();
  // A folder already in use is an ordinary answer and not an error, so callers can tell it from a
  // folder they cannot lock.
  EXPECT_FALSE(second->has_value());

  // Destroys the held lock while `first` itself stays in scope, which must be enough to let the
  // next caller in.
  first->reset();
  auto third = lock_data_folder(dir);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->has_value());
}

TEST_F(DataFolderTest, AFolderLockThatCannotBeMadeIsAnError) {
  test::write_bytes(tmp.path() / "file", "x");
  // A folder cannot be created beneath a regular file, so this must fail in the outer layer and
  // not look like a lock held by someone else.
  auto locked = lock_data_folder(tmp.path() / "file" / "nimbrel");
  EXPECT_FALSE(locked);
}

}  // namespace
}  // namespace nimbrel
