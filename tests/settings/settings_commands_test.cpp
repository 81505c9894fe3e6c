// The two settings commands on a real data folder, with a recording event
// emitter and agent stopper.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "settings/settings_commands.h"
#include "test_support.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Runs the save and get commands against a data folder inside a temporary directory and checks the
// answer, the stored bytes, the emitted events and the agent stops. The folder lookup maps the
// roaming folder to <tmp>/config, so a save lands in config_file. A test usually takes
// defaults_json(), changes some members and passes the record to save(), which hands the command
// the two recorders. Each test has its own fixture and so begins with no config file, no events
// and no stops.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Members are initialised in the order they are declared, so tmp has to stay above data and
  // config_file, which are built from its path.
  DataFolder data{test::folders_under(tmp.path())};
  fs::path config_file = tmp.path() / "config" / "nimbrel" / "config.json";
  std::vector<std::pair<std::string, nlohmann::json>> events;
  int stops = 0;
  // The name arrives as a view, so it is copied into a string that can outlive the call.
  EmitToAll emit = [this](std::string_view name, const nlohmann::json& payload) {
    events.emplace_back(std::string(name), payload);
  };
  StartAgentStop stop = [this] { ++stops; };

  nlohmann::json defaults_json() const {
    return nlohmann::json::parse(write_app_config_compact(default_app_config(data.folders())));
  }
  Result<void> save(const nlohmann::json& config) {
    return save_config_cmd(nlohmann::json{{"config", config}}, data, emit, stop);
  }
};

TEST_F(SettingsCommandsTest, MalformedConfigAnswersErrorAndTouchesNothing) {
  const std::string prefix = "invalid args `config` for command `save_config_cmd`: ";
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {nlohmann::json{{"config", nlohmann::json::object()}}, prefix + "missing field `default_model`"},
      {nlohmann::json::object(), prefix + "command save_config_cmd missing required key config"},
      {nlohmann::json{{"config", nullptr}}, prefix + "invalid type: null, expected struct AppConfig"},
      {nlohmann::json{{"config", "{}"}}, prefix + "invalid type: string \"{}\", expected struct AppConfig"},
  };
  // The pass without a file has to come first, because writing the hand-edited file also creates
  // the folder whose absence that pass checks.
  for (bool file_exists : {false, true}) {
    // This text is no full settings record, so even a save of default values would change the
    // bytes compared below.
    if (file_exists) test::write_bytes(config_file, "{\"hand\": \"edited\"}");
    for (const auto& [args, error] : cases) {
      auto answer = save_config_cmd(args, data, emit, stop);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), error);
    }
    if (file_exists) EXPECT_EQ(test::read_bytes(config_file), "{\"hand\": \"edited\"}");
    else EXPECT_FALSE(fs::exists(tmp.path() / "config"));
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(config_bytes_payload_error("check_agent"),
            "invalid args `config` for command `check_agent`: command check_agent expected a value for key config "
            "but the IPC call used a bytes payload");
}

// The steps share one record and one file, so each save is compared with the one before it. Moving
// or removing a step can change whether the next one counts as a change of agent settings.
TEST_F(SettingsCommandsTest, SaveStopsAgentOnlyWhenAgentSettingsChange) {
  struct Step {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    bool stops;
  };
  // Each step changes the record saved by the step before.
  const std::vector<Step> steps = {
      {"first save, default agent settings", [](nlohmann::json&) {}, false},
      {"same record again", [](nlohmann::json&) {}, false},
      {"default_model only", [](nlohmann::json& c) { c["default_model"] = "qwen3"; }, false},
      {"provider and shake settings", [](nlohmann::json& c) { c["provider"] = "openai"; c["window_ms"] = 1; }, false},
      {"agent_models set", [](nlohmann::json& c) { c["agent_models"] = {{"codex", "a"}, {"claude", "b"}}; }, true},
      {"agent_models same entries", [](nlohmann::json& c) { c["agent_models"] = {{"claude", "b"}, {"codex", "a"}}; }, false},
      {"remote.port 2222", [](nlohmann::json& c) { c["remote"]["port"] = 2222; }, true},
      {"unknown member", [](nlohmann::json& c) { c["not_a_field"] = 1; }, false},
      {"agent", [](nlohmann::json& c) { c["agent"] = "claude"; }, true},
  };
  nlohmann::json config = defaults_json();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(config);
    const int stops_before = stops;
    // Events are cleared for each step so that exactly one is expected per save, while stops keeps
    // counting and is compared by difference: setting agent_models takes it from 0 to 1, and
    // repeating the same entries leaves it at 1.
    events.clear();
    ASSERT_TRUE(save(config));
    EXPECT_EQ(stops - stops_before, step.stops ? 1 : 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "config-updated");
    // The payload carries default_model alone, even when the step changed another member.
    EXPECT_EQ(events[0].second, (nlohmann::json{{"default_model", config["default_model"]}}));
    auto stored = deserialize_app_config(test::read_bytes(config_file), data.folders());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, *read_app_config(from_nlohmann(config), data.folders()));
  }
  // The comparison in the loop reads both sides into records, where an unknown member leaves no
  // trace, so the raw bytes are searched as well.
  EXPECT_EQ(test::read_bytes(config_file).find("not_a_field"), std::string::npos);
}

// With no file on disk the previous record is taken to be the default one, so a first save that
// already names another agent stops the running one.
TEST_F(SettingsCommandsTest, FirstSaveComparesWithDefaultRecord) {
  nlohmann::json config = defaults_json();
  config["agent"] = "claude";
  ASSERT_TRUE(save(config));
  EXPECT_EQ(stops, 1);
}

TEST_F(SettingsCommandsTest, PositionalConfigSavesLikeObject) {
  nlohmann::json object = defaults_json();
  object["default_model"] = "positional";
  nlohmann::json array = nlohmann::json::array();
  // Field order comes from the compact writer, not from the sorted json object.
  const auto ordered =
      nlohmann::ordered_json::parse(write_app_config_compact(*read_app_config(from_nlohmann(object), data.folders())));
  for (const auto& [key, value] : ordered.items()) {
    // The value comes from an ordered document, and going through text turns it into the plain
    // json type that the array holds.
    array.push_back(nlohmann::json::parse(value.dump()));
  }
  ASSERT_TRUE(save(array));
  // The second save overwrites the file, so the bytes of the first are kept here.
  const std::string from_array = test::read_bytes(config_file);
  ASSERT_TRUE(save(object));
  EXPECT_EQ(test::read_bytes(config_file), from_array);
}

TEST_F(SettingsCommandsTest, UnwritableFileAnswersSystemErrorWithoutEffects) {
  // With a plain file in the place of a parent folder, the config folder cannot be made and the
  // system answers ENOTDIR, which is 20 on Linux.
  test::write_bytes(tmp.path() / "config", "a file where the folder belongs");
  nlohmann::json config = defaults_json();
  // This change would stop the agent if the save worked, so zero stops below shows that the
  // effects wait for a successful write.
  config["agent"] = "claude";
  auto answer = save(config);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Not a directory (os error 20)");
  EXPECT_EQ(stops, 0);
  EXPECT_TRUE(events.empty());
}

TEST_F(SettingsCommandsTest, TableArgumentReadsInKeyOrderAndResolvesFolders) {
  // As the command table reads it: a value parsed from the call's text.
  const std::string required =
      R"("default_model":"m","vision_model":"v","system_prompt":"s","reversal_threshold":3,"min_displacement":30,)"
      R"("cooldown_ms":2000,"overlay_width":440,"overlay_height":520)";
  // Both leading values are wrong, and window_ms comes first in the text. The error is about the
  // boolean, so capture_radius, first in alphabetical order, was read first.
  auto bad = parse_json(R"({"window_ms":-1,"capture_radius":true,)" + required + "}");
  ASSERT_TRUE(bad);
  auto read = read_as<AppConfigArg>(*bad);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invalid type: boolean `true`, expected u32");

  auto good = parse_json(R"({"window_ms":1,"capture_radius":2,)" + required + "}");
  auto arg = read_as<AppConfigArg>(*good);
  ASSERT_TRUE(arg) << arg.error();
  ASSERT_TRUE(save_config_cmd(*arg, data, emit, stop));
  // The text leaves out read_allowed_roots, and the home folder is filled in. An explicit empty
  // list, tried next, is a choice of its own and stays empty.
  EXPECT_EQ(data.load_config().read_allowed_roots, std::vector<std::string>{(tmp.path() / "home").string()});

  auto empty_roots = parse_json(R"({"window_ms":1,"capture_radius":2,"read_allowed_roots":[],)" + required + "}");
  ASSERT_TRUE(save_config_cmd(*read_as<AppConfigArg>(*empty_roots), data, emit, stop));
  EXPECT_TRUE(data.load_config().read_allowed_roots.empty());
}

TEST_F(SettingsCommandsTest, GetConfigAnswersCompactRecordAndCreatesNothing) {
  EXPECT_EQ(get_config(data), write_app_config_compact(default_app_config(data.folders())));
  // Reading the settings must not create the folder; that is left to the first save.
  EXPECT_FALSE(fs::exists(tmp.path() / "config"));

  nlohmann::json config = defaults_json();
  config["system_prompt"] = "Be brief.";
  ASSERT_TRUE(save(config));
  const std::string answer = get_config(data);
  EXPECT_NE(answer.find(R"("system_prompt":"Be brief.")"), std::string::npos);
  EXPECT_EQ(answer.find_first_of(" \n"), answer.find(" brief"));  // no white space outside strings
}

}  // namespace
}  // namespace nimbrel
