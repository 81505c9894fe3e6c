// The settings record: writers checked byte for byte against Python's json
// module, and the strict reader against a table of edge cases.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "settings/app_config.h"
#include "settings/service_address.h"
#include "test_support.h"

namespace nimbrel {
namespace {

// The 33 top-level keys in the order the writer must emit them, which is also the order a
// positional array is read in. overlay_height is the 16th and the last required key, so arrays of
// 15 and 16 elements sit on either side of what the reader accepts. A new field has to go in here
// at its written position.
const std::vector<std::string> kFieldOrder = {
    "provider", "ollama_base_url", "openai_api_key", "groq_api_key", "anthropic_api_key",
    "default_model", "vision_model", "stt_model", "system_prompt", "reversal_threshold",
    "window_ms", "min_displacement", "cooldown_ms", "capture_radius", "overlay_width",
    "overlay_height", "enable_tools", "allowed_tool_categories", "always_ask_before_ui_control",
    "max_tool_iterations", "auto_dismiss_short_responses", "auto_dismiss_word_threshold",
    "auto_dismiss_delay_ms", "quick_actions_enabled", "history_max_entries", "read_allowed_roots",
    "clean_responses", "managed_endpoint", "agent", "agent_folder", "hermes_remote", "remote",
    "agent_models"};

// Builds a folder lookup that knows at most the profile folder and answers nullopt for the others.
// `home` is captured by value, so the lookup stays valid after this call returns. The reader and
// the default record use it to fill read_allowed_roots.
FolderLookup profile_at(std::optional<std::string> home) {
  return [home](KnownFolder f) -> std::optional<std::string> {
    if (f == KnownFolder::profile) return home;
    return std::nullopt;
  };
}

// Pretty and compact texts from tests/settings/config_oracle.py.
std::pair<std::string, std::string> oracle(const std::string& args, const std::string& stdin_text = "") {
  std::string line = "python3 tests/settings/config_oracle.py " + args;
  test::TempDir tmp;
  // Without input text the command gets no redirection. With it, the text goes through a file
  // rather than the command line, so its quotes and escapes reach Python unchanged; `tmp` must
  // live until run_oracle has returned, because its folder holds that file.
  if (!stdin_text.empty()) {
    test::write_bytes(tmp.path() / "in.json", stdin_text);
    line += " < " + test::shell_quote((tmp.path() / "in.json").string());
  }
  auto out = test::run_oracle(line);
  // A failed run yields two empty strings, so callers assert that `pretty` is not empty before
  // comparing; otherwise a missing Python would look like a writer fault.
  if (!out) return {};
  // The script prints both texts in one stream with a NUL between them. JSON output writes a NUL
  // inside a string as an escape, so the first raw one is the separator.
  auto nul = out->find('\0');
  return {out->substr(0, nul), out->substr(nul + 1)};
}

TEST(AppConfigWriter, DefaultRecordMatchesPythonJsonDumps) {
  // The first home has a space, quotes and a non-ASCII letter, so it tests the shell quoting on
  // the way to Python as well as the JSON escaping on the way out. The second stands for a machine
  // with no known profile folder, which the script is told by an empty argument.
  for (std::optional<std::string> home : {std::optional<std::string>("/home/zoë \"q\""), std::optional<std::string>()}) {
    const AppConfig config = default_app_config(profile_at(home));
    auto [pretty, compact] = oracle(fmt::format("default {} {}", test::shell_quote(std::string(builtin_fallback_api_base())),
                                                test::shell_quote(home.value_or(""))));
    ASSERT_FALSE(pretty.empty()) << "python3 oracle did not run";
    EXPECT_EQ(write_app_config_pretty(config), pretty);
    EXPECT_EQ(write_app_config_compact(config), compact);
  }
}

TEST(AppConfigWriter, KeysComeInFieldOrder) {
  const auto json = app_config_to_json(default_app_config(profile_at("/h")));
  std::vector<std::string> keys;
  // This relies on the JSON object keeping insertion order: a type that sorts its keys would put
  // "agent" first and fail here, even with the right set of fields.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, kFieldOrder);
  std::vector<std::string> remote_keys;
  for (const auto& [key, value] : json["remote"].items()) remote_keys.push_back(key);
  EXPECT_EQ(remote_keys, (std::vector<std::string>{"host", "port", "user", "key_path", "command", "folder"}));
}

// Keys out of order, escapes, non-ASCII text, extreme integers, a map given
// unsorted: the writers must still match Python's output for the same record.
constexpr std::string_view kRichRecord = R"({
  "agent_models": {"codex": "gpt-5", "claude": "opus", "\u00c4rger": "x", "Zed": "y"},
  "remote": {"folder": "/srv/h", "command": "hermes", "port": 2222, "user": "r\u00f6ot", "host": "fe80::1", "key_path": "C:\\keys\\id"},
  "provider": "openai",
  "ollama_base_url": "http://localhost:11434",
  "openai_api_key": "sk-\"quoted\"",
  "groq_api_key": "",
  "anthropic_api_key": "a/b",
  "default_model": "\u65e5\u672c \ud83d\ude00",
  "vision_model": "",
  "stt_model": "whisper",
  "system_prompt": "line1\nline2\t\u0001\u001f\u007f\u2028\u00e9 \\ \b\f\r",
  "reversal_threshold": 18446744073709551615,
  "window_ms": 0,
  "min_displacement": -2147483648,
  "cooldown_ms": 2000,
  "capture_radius": 4294967295,
  "overlay_width": 0,
  "overlay_height": 520,
  "enable_tools": false,
  "allowed_tool_categories": ["Shell", "Shell"],
  "always_ask_before_ui_control": true,
  "max_tool_iterations": 0,
  "auto_dismiss_short_responses": false,
  "auto_dismiss_word_threshold": 1,
  "auto_dismiss_delay_ms": 5000,
  "quick_actions_enabled": false,
  "history_max_entries": 50,
  "read_allowed_roots": [],
  "clean_responses": true,
  "managed_endpoint": "",
  "agent": "hermes",
  "agent_folder": "",
  "hermes_remote": true
})";

TEST(AppConfigWriter, RichRecordMatchesPythonAndReadsBack) {
  // The C++ reader and the Python script each parse the same raw text, so equal output covers
  // reading and writing together. Provider comes third in the input but first in the output, which
  // shows that the writer follows field order and not input order.
  auto config = deserialize_app_config(kRichRecord, profile_at("/h"));
  ASSERT_TRUE(config) << config.error();
  auto [pretty, compact] = oracle("rewrite", std::string(kRichRecord));
  ASSERT_FALSE(pretty.empty()) << "python3 oracle did not run";
  EXPECT_EQ(write_app_config_pretty(*config), pretty);
  EXPECT_EQ(write_app_config_compact(*config), compact);
  EXPECT_EQ(config->min_displacement, -2147483648);
  EXPECT_TRUE(write_app_config_compact(*config).starts_with(R"({"provider":"openai",)"));

  for (const std::string& text : {write_app_config_pretty(*config), write_app_config_compact(*config)}) {
    // No profile folder is offered on the way back. The record has an explicit empty
    // read_allowed_roots, so equality also shows that a field present in the text is kept and not
    // filled from the lookup.
    auto back = deserialize_app_config(text, profile_at(std::nullopt));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *config);
  }
}

// ---- reader table -----------------------------------------------------------

using Members = std::vector<std::pair<std::string, std::string>>;

// The smallest record the reader accepts. Values are raw JSON text, quotes included, so that a
// case can put in something of the wrong type, such as null or 3.0. The keys are in field order.
const Members kRequired = {
    {"default_model", R"("m")"}, {"vision_model", R"("v")"},   {"system_prompt", R"("s")"},
    {"reversal_threshold", "3"}, {"window_ms", "600"},         {"min_displacement", "30"},
    {"cooldown_ms", "2000"},     {"capture_radius", "350"},    {"overlay_width", "440"},
    {"overlay_height", "520"}};

// The ten required members with `changes` applied: a member with a known key
// replaces its value ("" drops it), any other is appended.
std::string record_with(const Members& changes) {
  Members members = kRequired;
  for (const auto& [key, raw] : changes) {
    // Because a known key is replaced in place, this helper cannot produce a duplicate key; cases
    // that need one insert it into the finished text.
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
    if (it == members.end()) members.emplace_back(key, raw);
    else it->second = raw;
  }
  std::string text = "{";
  for (const auto& [key, raw] : members) {
    if (raw.empty()) continue;
    // Looks at the text built so far and not at the member's index, since the first members may
    // have been dropped and a leading comma would make the record invalid JSON.
    if (text.size() > 1) text += ",";
    text += fmt::format(R"("{}":{})", key, raw);
  }
  return text + "}";
}

// A positional array: the first `n` fields of the default record.
std::string positional(size_t n) {
  const auto json = app_config_to_json(default_app_config(profile_at("/h")));
  std::string text = "[";
  size_t i = 0;
  for (const auto& [key, value] : json.items()) {
    if (i == n) break;
    text += (i++ ? "," : "") + value.dump();
  }
  // Past the real fields, zeros fill the array to the requested length. For n = 34 that is the 33
  // default values and one extra 0, which the reader must reject as trailing characters.
  for (; i < n; ++i) text += ",0";
  return text + "]";
}

// One row of the reader table: `text` is parsed, and either the error must start with
// `error_prefix` or the read must succeed and pass `check`. A row without a `check` asserts
// success alone.
struct ReadCase {
  std::string name;
  std::string text;
  std::string error_prefix;  // empty: the read succeeds
  std::function<void(const AppConfig&)> check = nullptr;
};

TEST(AppConfigReader, EdgeCases) {
  // Position 1 in the insert calls is just after the opening brace, so the inserted member comes
  // before the one record_with wrote. The numeric rows come in pairs around each limit. An integer
  // too big for its field is an invalid value, such as 4294967296 for a u32, while
  // 18446744073709551616 no longer fits 64 bits, is parsed as a floating point number and so fails
  // as an invalid type.
  const std::vector<ReadCase> cases = {
      {"empty object", "{}", "missing field `default_model`"},
      {"first missing in field order", record_with({{"window_ms", ""}, {"vision_model", ""}}),
       "missing field `vision_model`"},
      {"only required keys", record_with({}), "",
       [](const AppConfig& c) {
         EXPECT_EQ(c.provider, "managed");
         EXPECT_EQ(c.agent, "builtin");
         EXPECT_EQ(c.allowed_tool_categories, default_allowed_tool_categories());
         // Comes from the profile folder that the loop below passes to each read, not from a fixed
         // default.
         EXPECT_EQ(c.read_allowed_roots, std::vector<std::string>{"/home/u"});
         EXPECT_EQ(c.remote, default_remote_hermes());
         EXPECT_EQ(c.managed_endpoint, builtin_fallback_api_base());
         EXPECT_TRUE(c.agent_models.empty());
         EXPECT_EQ(c.history_max_entries, 50u);
       }},
      {"duplicate key, equal values", record_with({{"provider", R"("a")"}, {"x", "1"}}).insert(1, R"("provider":"a",)"),
       "duplicate field `provider`"},
      {"duplicate required key", record_with({}).insert(1, R"("window_ms":600,)"), "duplicate field `window_ms`"},
      {"repeated unknown key", record_with({{"extra", "1"}}).insert(1, R"("extra":[{"a":null}],)"), ""},
      {"case differs: unknown", record_with({{"Provider", R"("openai")"}}), "",
       [](const AppConfig& c) { EXPECT_EQ(c.provider, "managed"); }},
      {"3.0 for an integer", record_with({{"reversal_threshold", "3.0"}}), "invalid type: floating point"},
      {"3e0 for an integer", record_with({{"reversal_threshold", "3e0"}}), "invalid type: floating point"},
      {"negative unsigned", record_with({{"window_ms", "-1"}}), "invalid value: integer `-1`"},
      {"u32 max", record_with({{"capture_radius", "4294967295"}}), "",
       [](const AppConfig& c) { EXPECT_EQ(c.capture_radius, 4294967295u); }},
      {"u32 max + 1", record_with({{"capture_radius", "4294967296"}}), "invalid value: integer `4294967296`"},
      {"u64 max", record_with({{"cooldown_ms", "18446744073709551615"}}), "",
       [](const AppConfig& c) { EXPECT_EQ(c.cooldown_ms, UINT64_MAX); }},
      {"u64 max + 1", record_with({{"cooldown_ms", "18446744073709551616"}}), "invalid type: floating point"},
      {"signed negative", record_with({{"min_displacement", "-5"}}), "",
       [](const AppConfig& c) {
         EXPECT_EQ(c.min_displacement, -5);
         // Checks the written text too: a signed field stored through an unsigned type would come
         // out as a huge positive number.
         EXPECT_NE(write_app_config_compact(c).find(R"("min_displacement":-5,)"), std::string::npos);
       }},
      {"i32 min - 1", record_with({{"min_displacement", "-2147483649"}}), "invalid value: integer `-2147483649`"},
      {"i32 max + 1", record_with({{"min_displacement", "2147483648"}}), "invalid value: integer `2147483648`"},
      {"null for a string", record_with({{"default_model", "null"}}), "invalid type: null"},
      {"null for an optional field", record_with({{"agent", "null"}}), "invalid type: null"},
      {"null for an unknown key", record_with({{"unknown", "null"}}), ""},
      {"number for a boolean", record_with({{"enable_tools", "1"}}), "invalid type: integer `1`"},
      {"string for a boolean", record_with({{"enable_tools", R"("true")"}}), "invalid type: string"},
      {"empty lists stay empty", record_with({{"allowed_tool_categories", "[]"}, {"read_allowed_roots", "[]"}}), "",
       [](const AppConfig& c) {
         EXPECT_TRUE(c.allowed_tool_categories.empty());
         EXPECT_TRUE(c.read_allowed_roots.empty());
       }},
      {"non-string in a list", record_with({{"allowed_tool_categories", R"(["Shell",1])"}}), "invalid type: integer"},
      {"map repeated key keeps last", record_with({{"agent_models", R"({"codex":"a","claude":"b","codex":"c"})"}}), "",
       [](const AppConfig& c) {
         // Repeats are an error for the record's own fields but allowed in this map, where the
         // later "c" replaces "a". The written form is sorted by key, so claude precedes codex
         // although codex came first in the input.
         EXPECT_EQ(c.agent_models, (std::map<std::string, std::string>{{"claude", "b"}, {"codex", "c"}}));
         EXPECT_NE(write_app_config_compact(c).find(R"("agent_models":{"claude":"b","codex":"c"})"),
                   std::string::npos);
       }},
      {"map with a non-string value", record_with({{"agent_models", R"({"codex":1})"}}), "invalid type: integer"},
      {"remote members optional", record_with({{"remote", R"({"host":"h","zzz":[1]})"}}), "",
       [](const AppConfig& c) {
         EXPECT_EQ(c.remote.host, "h");
         EXPECT_EQ(c.remote.port, 22);
         EXPECT_EQ(c.remote.command, "hermes");
       }},
      {"remote positional", record_with({{"remote", R"(["h",2222,"u"])"}}), "",
       [](const AppConfig& c) {
         // Three elements fill host, port and user in that order; the members left out at the end
         // keep their defaults, as they do in the object form.
         EXPECT_EQ(c.remote.port, 2222);
         EXPECT_EQ(c.remote.user, "u");
         EXPECT_EQ(c.remote.command, "hermes");
       }},
      {"remote positional too long", record_with({{"remote", R"(["h",22,"u","k","c","f","x"])"}}),
       "trailing characters"},
      {"remote.port 65535", record_with({{"remote", R"({"port":65535})"}}), "",
       [](const AppConfig& c) { EXPECT_EQ(c.remote.port, 65535); }},
      {"remote.port 65536", record_with({{"remote", R"({"port":65536})"}}), "invalid value: integer `65536`"},
      {"remote.port -1", record_with({{"remote", R"({"port":-1})"}}), "invalid value: integer `-1`"},
      {"remote.port 22.5", record_with({{"remote", R"({"port":22.5})"}}), "invalid type: floating point"},
      {"remote.host null", record_with({{"remote", R"({"host":null})"}}), "invalid type: null"},
      {"remote duplicate member", record_with({{"remote", R"({"port":22,"port":22})"}}), "duplicate field `port`"},
      {"positional 33", positional(33), ""},
      {"positional 16", positional(16), "",
       [](const AppConfig& c) {
         // The 16th element is the last one given. Everything after it is optional and takes its
         // default, just as an absent key does.
         EXPECT_EQ(c.overlay_height, 520u);
         EXPECT_EQ(c.allowed_tool_categories, default_allowed_tool_categories());
         EXPECT_EQ(c.agent, "builtin");
       }},
      {"positional 15", positional(15), "invalid length 15, expected struct AppConfig with 33 elements"},
      {"positional 34", positional(34), "trailing characters"},
      {"null", "null", "invalid type: null, expected struct AppConfig"},
      {"string", R"("{}")", "invalid type: string"},
      {"byte-order mark", "\xEF\xBB\xBF" + record_with({}), "expected value"},
      {"trailing text", record_with({}) + " x", "trailing characters"},
      {"blanks around", " \t\r\n" + record_with({}) + "\n\n", ""},
  };
  for (const auto& c : cases) {
    // Adds the row's name and full input to any failure message, since all rows share the same
    // assertions.
    SCOPED_TRACE(c.name + ": " + c.text);
    auto read = deserialize_app_config(c.text, profile_at("/home/u"));
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(read) << read.error();
      if (c.check) c.check(*read);
    } else {
      // The success and failure branches assert first because error() may only be read on a failed
      // result and the record only on a successful one. An ASSERT also ends the whole table, so
      // later rows do not run.
      ASSERT_FALSE(read);
      // Only the start of the message is fixed, so wording that follows the prefix may change
      // without touching the table.
      EXPECT_TRUE(read.error().starts_with(c.error_prefix)) << read.error();
    }
  }
}

TEST(AppConfigReader, ParsedValueReadsLikeText) {
  // Members of a parsed object are visited in key order: the first failing one
  // in that order is reported.
  auto value = nlohmann::json::parse(record_with({{"window_ms", "-1"}, {"capture_radius", "true"}}));
  auto read = read_app_config(from_nlohmann(value), profile_at(std::nullopt));
  ASSERT_FALSE(read);
  // capture_radius sorts before window_ms, so its boolean is reported and the -1 is not reached,
  // although record_with wrote window_ms first.
  EXPECT_EQ(read.error(), "invalid type: boolean `true`, expected u32");

  auto ok = read_app_config(from_nlohmann(nlohmann::json::parse(record_with({}))), profile_at(std::nullopt));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->read_allowed_roots.empty());  // no profile folder known
}

TEST(AppConfig, AgentSettingsComparison) {
  // Each entry changes one field on a fresh copy of this record, so a field the comparison forgets
  // cannot hide behind another. The new values must differ from the defaults, or the entry would
  // test nothing.
  const AppConfig base = default_app_config(profile_at("/h"));
  const std::vector<std::pair<std::string, std::function<void(AppConfig&)>>> changes = {
      {"agent", [](AppConfig& c) { c.agent = "claude"; }},
      {"agent_folder", [](AppConfig& c) { c.agent_folder = "/w"; }},
      {"hermes_remote", [](AppConfig& c) { c.hermes_remote = true; }},
      {"remote.host", [](AppConfig& c) { c.remote.host = "h"; }},
      {"remote.port", [](AppConfig& c) { c.remote.port = 2222; }},
      {"remote.user", [](AppConfig& c) { c.remote.user = "u"; }},
      {"remote.key_path", [](AppConfig& c) { c.remote.key_path = "k"; }},
      {"remote.command", [](AppConfig& c) { c.remote.command = "h2"; }},
      {"remote.folder", [](AppConfig& c) { c.remote.folder = "f"; }},
      {"agent_models", [](AppConfig& c) { c.agent_models["codex"] = "m"; }},
  };
  for (const auto& [name, change] : changes) {
    AppConfig other = base;
    change(other);
    EXPECT_TRUE(agent_settings_differ(base, other)) << name;
  }
  // Three fields that have nothing to do with the agent change at once, and the comparison must
  // still report no difference.
  AppConfig other = base;
  other.default_model = "x";
  other.provider = "openai";
  other.window_ms = 1;
  EXPECT_FALSE(agent_settings_differ(base, other));
}

}  // namespace
}  // namespace nimbrel
