// Every text the agent's model reads about the system: the native system
// text, the tagged-call block and the tool catalogue. On Linux facts they
// carry no drive letter, no Windows name and no Windows key, and differ from
// the Windows texts only in the lines that name the platform; on the Windows
// program's facts they are the Windows program's texts byte for byte.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/conversation.h"
#include "agent/tool_catalogue.h"

namespace nimbrel {
namespace {

using nlohmann::json;

// Both system texts and the catalogue are built from this list. The stored Windows files and the
// catalogue positions 12 and 16 in the patch check are compared with that output, so a change here
// may have to be matched in both places.
const std::vector<std::string> kAllCategories = {"Screen",    "UIControl", "Clipboard", "FileRead",
                                                 "FileWrite", "Browser",   "Shell"};

// Binary mode keeps a Windows build from turning \r\n into \n, which a byte comparison would miss.
// A file that can't be opened gives an empty string and no error, so the caller has to check for
// that.
std::string read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream out;
  out << file.rdbuf();
  return out.str();
}

// getline drops the line feeds, and a final one adds no empty line: "a\nb" and "a\nb\n" both give
// two lines. An empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The name serves failure messages, which would otherwise not say which of the three texts was
// wrong.
struct ModelText {
  std::string name;
  std::string text;
};

// The texts of one platform, the catalogue as its JSON text.
std::vector<ModelText> model_texts(const PlatformFacts& facts) {
  // The order is part of the contract: the Windows test pairs these entries with its files by
  // index. The indent of 2 is also fixed, because the stored catalogue is compared byte for byte.
  return {
      {"native system text", agent_system_text(ToolMode::native, "", kAllCategories, facts)},
      {"tagged system text", agent_system_text(ToolMode::text, "", kAllCategories, facts)},
      {"tool catalogue", json(build_tool_catalogue(kAllCategories, facts)).dump(2)},
  };
}

// What a Linux text must not say: a drive letter path, the Windows name, its
// key, its applications, a backslash path.
void expect_nothing_of_windows(const ModelText& t) {
  static const std::vector<std::pair<std::string, std::regex>> kForbidden = {
      {"drive letter", std::regex(R"((^|[^A-Za-z])[A-Za-z]:[\\/])")},
      {"Windows", std::regex("Windows")},
      {"Win key", std::regex(R"(\bWin\b)")},
      {"Windows applications", std::regex("Explorer|Notepad|PowerShell|Finder")},
      {"backslash path", std::regex(R"(\\\\?(Users|Program Files)\b)")},
  };
  // EXPECT rather than ASSERT, so one run reports each forbidden pattern a text contains.
  for (const auto& [what, pattern] : kForbidden) {
    EXPECT_FALSE(std::regex_search(t.text, pattern)) << t.name << " has a " << what;
  }
}

// The paths are relative, so the test has to be started in the directory that holds tests/.
TEST(PlatformTexts, WindowsFactsGiveTheWindowsTextsByteForByte) {
  const auto texts = model_texts(windows_platform_facts());
  const std::vector<std::string> files = {"native_system.txt", "tagged_system.txt", "catalogue.json"};
  // The loop indexes files by the position in texts, so a different count has to stop the test
  // here.
  ASSERT_EQ(texts.size(), files.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string expected = read_text("tests/agent/windows_texts/" + files[i]);
    // A missing file reads as empty. Stopping here names that file instead of printing a whole
    // text as the difference.
    ASSERT_FALSE(expected.empty()) << files[i];
    EXPECT_EQ(texts[i].text, expected) << texts[i].name;
  }
}

TEST(PlatformTexts, LinuxTextsNameLinuxOnEveryDesktop) {
  struct Row {
    std::string desktop;
    std::string file_manager;
    std::string editor;
    std::string minimize;
  };
  // The first column is the desktop string given to the facts, the others are the names expected
  // in the texts. "ubuntu:GNOME" has to give the same names as "GNOME", and an empty string has to
  // give the general wording.
  const std::vector<Row> rows = {
      {"GNOME", "Files", "Text Editor", "Super+H"},
      {"ubuntu:GNOME", "Files", "Text Editor", "Super+H"},
      {"KDE", "Dolphin", "Kate", "Super+PgDown"},
      {"XFCE", "Thunar", "Mousepad", "Alt+F9"},
      {"", "the file manager", "Text Editor", "Super+Down"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.desktop);
    // The folder is called Dokumente, so the example paths must come from the facts. The sentence
    // "Opened Documents in ..." keeps its English word all the same.
    const PlatformFacts facts = linux_platform_facts("/home/ann", "/home/ann/Dokumente", row.desktop);
    for (const auto& t : model_texts(facts)) expect_nothing_of_windows(t);

    const std::string native = agent_system_text(ToolMode::native, "", kAllCategories, facts);
    // Checking the end, not just the presence, fixes the path rule as the last paragraph after a
    // blank line.
    EXPECT_TRUE(native.ends_with("\n\nFile paths use Linux format: absolute, from /, e.g. /home/ann/... (~ is not "
                                 "expanded)"));
    const std::string tagged = agent_system_text(ToolMode::text, "", kAllCategories, facts);
    // A braced list in a range-for needs elements of one type, so the plain literals are wrapped
    // in std::string to match the concatenated ones.
    for (const std::string& part :
         {std::string("{\"tool\": \"open_path\", \"args\": {\"path\": \"/home/ann/Dokumente\"}}"),
          std::string("{\"tool\": \"list_dir\", \"args\": {\"path\": \"/home/ann/Dokumente\"}}"),
          "Opened Documents in " + row.file_manager + ".", "{\"title\": \"" + row.editor + "\"}",
          "Typed \"hello\" in " + row.editor + ".", "Alt+Left = browser back | " + row.minimize + " = minimize",
          std::string("This machine runs Linux."), std::string("write the home folder out as /home/ann.")}) {
      EXPECT_NE(tagged.find(part), std::string::npos) << part;
    }
  }
}

TEST(PlatformTexts, LinuxTextsDifferOnlyInThePlatformLines) {
  const PlatformFacts linux_facts = linux_platform_facts("/home/ann", "/home/ann/Documents", "GNOME");
  const auto windows_lines = lines_of(agent_system_text(ToolMode::text, "", kAllCategories, windows_platform_facts()));
  const auto linux_lines = lines_of(agent_system_text(ToolMode::text, "", kAllCategories, linux_facts));
  // Lines are compared by index, so one line more or less would make each later pair meaningless.
  ASSERT_EQ(linux_lines.size(), windows_lines.size());
  std::vector<std::string> changed;
  for (std::size_t i = 0; i < linux_lines.size(); ++i) {
    if (linux_lines[i] != windows_lines[i]) changed.push_back(linux_lines[i]);
  }
  // The list is complete and in text order: a further differing line fails the test just as a
  // missing one does. The names follow from the GNOME facts above.
  EXPECT_EQ(changed, (std::vector<std::string>{
                         "{\"tool\": \"open_path\", \"args\": {\"path\": \"/home/ann/Documents\"}}",
                         "Opened Documents in Files.",
                         "User: type hello in text editor",
                         "{\"tool\": \"focus_window\", \"args\": {\"title\": \"Text Editor\"}}",
                         "Typed \"hello\" in Text Editor.",
                         "{\"tool\": \"list_dir\", \"args\": {\"path\": \"/home/ann/Documents\"}}",
                         "- open_path       \u2014 {\"tool\":\"open_path\",\"args\":{\"path\":\"<absolute local "
                         "path>\"}} \u2014 open a LOCAL file or folder with the OS default app (Files, PDF viewer, "
                         "etc.). Do NOT use for web URLs \u2014 use open_url for http/https.",
                         "IMPORTANT \u2014 PATH FORMAT: This machine runs Linux. File paths MUST be absolute paths "
                         "that start with /, e.g. /home/ann/Documents or /usr/share/applications. The tools do not "
                         "expand ~: write the home folder out as /home/ann. NEVER use drive letters or backslashes "
                         "\u2014 they will always fail.",
                         "Alt+Left = browser back | Super+H = minimize",
                     }));

  // The catalogue keeps its tools and parameters; three descriptions change.
  const json windows_defs = build_tool_catalogue(kAllCategories, windows_platform_facts());
  const json linux_defs = build_tool_catalogue(kAllCategories, linux_facts);
  // json::diff gives a JSON Patch that turns the first value into the second. With "replace" as
  // the sole operation, no tool or parameter was added or removed.
  const json patch = json::diff(windows_defs, linux_defs);
  std::vector<std::string> paths;
  for (const auto& op : patch) {
    EXPECT_EQ(op["op"], "replace");
    paths.push_back(op["path"].get<std::string>());
  }
  // 12 and 16 are positions in the tool array counted from 0, so a tool inserted before them
  // shifts these paths.
  EXPECT_EQ(paths, (std::vector<std::string>{"/12/function/parameters/properties/path/description",
                                             "/16/function/description",
                                             "/16/function/parameters/properties/path/description"}));
  EXPECT_EQ(linux_defs[12]["function"]["parameters"]["properties"]["path"]["description"],
            "Absolute file path (Linux: /home/ann/...)");
  EXPECT_EQ(linux_defs[16]["function"]["parameters"]["properties"]["path"]["description"],
            "Absolute local file system path (e.g. /home/ann/Documents)");
}

TEST(PlatformTexts, ExamplePathsAreValidJson) {
  // A folder name with a quote or a backslash stays one JSON string.
  const PlatformFacts facts = linux_platform_facts("/home/ann", "/home/ann/My \"Docs\"\\x", "");
  // The single category FileRead is enough to bring in the list_dir example.
  const std::string tagged = agent_system_text(ToolMode::text, "", {"FileRead"}, facts);
  // Two layers of escaping: the folder is My "Docs"\x, JSON writes its quotes as \" and its
  // backslash as \\, and the C++ literal escapes each of those again.
  const std::string line = "{\"tool\": \"list_dir\", \"args\": {\"path\": \"/home/ann/My \\\"Docs\\\"\\\\x\"}}";
  ASSERT_NE(tagged.find(line), std::string::npos);
  // Parsing the line has to give back the exact folder name, which shows that nothing was escaped
  // twice.
  EXPECT_EQ(json::parse(line)["args"]["path"], facts.documents);
}

}  // namespace
}  // namespace nimbrel
