/*
 * Checks how a tool call is judged: allowed, put to the user with a risk level, or blocked with a
 * reason. Tables of calls go through expect_cases, which asks check_tool_permission and compares
 * the answer as text. The expected results fix an order of checks: blocked programs first, then
 * whether the tool's category is enabled, then the rule for that kind of tool. File rules depend
 * on what exists on disk and where links lead, so their tests run on a small tree that is built
 * anew for each test. Two path helpers are also tested directly.
 */
#include "agent/tool_policy.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string> kAll = {"Screen", "Clipboard", "FileRead", "FileWrite", "Browser", "Shell", "UIControl"};

PermissionResult allowed() { return PermissionAllowed{}; }
PermissionResult needs(std::string d, std::string r) { return PermissionNeedsApproval{std::move(d), std::move(r)}; }
PermissionResult blocked(std::string r) { return PermissionBlocked{std::move(r)}; }

// Turning both sides into text makes a failed check readable and compares every part of the
// result, including the exact wording shown to the user. The last line assumes that only the
// blocked alternative is left; std::get would throw for a new fourth one.
std::string show(const PermissionResult& r) {
  if (std::holds_alternative<PermissionAllowed>(r)) return "Allowed";
  if (const auto* n = std::get_if<PermissionNeedsApproval>(&r)) return "NeedsApproval(" + n->description + ", " + n->risk_level + ")";
  return "Blocked(" + std::get<PermissionBlocked>(r).reason + ")";
}

// The arguments may be any JSON value, since the tables also pass null and arrays where an object
// would be usual.
struct Case {
  std::string tool;
  json args;
  PermissionResult expected;
};

// EXPECT_EQ does not stop the loop, so one run reports every wrong row, and the message names the
// tool and its arguments because the rows share one source line.
void expect_cases(const std::vector<Case>& cases, const PermissionContext& context) {
  for (const auto& c : cases) {
    EXPECT_EQ(show(check_tool_permission(c.tool, c.args, context)), show(c.expected))
        << c.tool << " " << c.args.dump();
  }
}

// Unknown names fall into the Shell kind, the one whose calls need high-risk approval. A tool that
// is added without a mapping is therefore asked about: delete_all ends as "Run command: unknown",
// high. Case counts, so Click_At is not click_at.
TEST(ToolKind, MapsExactNamesAndTreatsTheRestAsShell) {
  EXPECT_EQ(tool_kind_from_name("get_cursor_position"), ToolCategory::Screen);
  EXPECT_EQ(tool_kind_from_name("create_dir"), ToolCategory::FileWrite);
  EXPECT_EQ(tool_kind_from_name("open_path"), ToolCategory::Browser);
  EXPECT_EQ(tool_kind_from_name("insert_at_cursor"), ToolCategory::UIControl);
  EXPECT_EQ(tool_kind_from_name("Click_At"), ToolCategory::Shell);
  EXPECT_EQ(tool_kind_from_name("delete_all"), ToolCategory::Shell);
  EXPECT_EQ(tool_kind_from_name(""), ToolCategory::Shell);
}

TEST(ToolPolicy, ProgramsCategoriesAndUiControl) {
  // The fields are filled by position: enabled categories, read roots, the user's request, the
  // switch for asking before UI control, and the profile folder.
  PermissionContext context{kAll, {}, "do it", false, std::nullopt};
  // Longer than the 60 characters that the approval text keeps, so the cut becomes visible.
  const std::string long_text(100, 'x');
  // Program names are matched without regard to case, also when a space and more text follow: "rm
  // -rf build" is blocked as rm, while "remove" is a different name. The args array plays no part
  // in the match. Programs that do not match still need high-risk approval. A missing or
  // non-string program or path is shown as "unknown". For press_key, modifiers that are not
  // strings are left out, and a modifiers value that is not an array is ignored. Typing and key
  // presses ask even with the UI switch off, while clicks and scrolling pass.
  expect_cases(
      {
          {"run_command", {{"program", "RM"}}, blocked("Program 'RM' is blocked for safety.")},
          {"run_command", {{"program", "rm -rf build"}}, blocked("Program 'rm -rf build' is blocked for safety.")},
          {"run_command", {{"program", "format c:"}}, blocked("Program 'format c:' is blocked for safety.")},
          {"run_command", {{"program", "Cipher"}, {"args", {"/w"}}}, blocked("Program 'Cipher' is blocked for safety.")},
          {"run_command", {{"program", "rm.exe"}}, needs("Run command: rm.exe", "high")},
          {"run_command", {{"program", "  rm"}}, needs("Run command:   rm", "high")},
          {"run_command", {{"program", "rm\t-r"}}, needs("Run command: rm\t-r", "high")},
          {"run_command", {{"program", "remove"}}, needs("Run command: remove", "high")},
          {"run_command", {{"program", "ls"}, {"args", {"rm", "-rf"}}}, needs("Run command: ls", "high")},
          {"run_command", {{"program", 5}}, needs("Run command: unknown", "high")},
          {"Click_At", json::object(), needs("Run command: unknown", "high")},
          {"delete_all", json::array(), needs("Run command: unknown", "high")},
          {"write_file", {{"path", "/tmp/x"}}, needs("Write to file: /tmp/x", "medium")},
          {"create_dir", {{"path", "C:\\new"}}, needs("Write to file: C:\\new", "medium")},
          {"create_dir", json::object(), needs("Write to file: unknown", "medium")},
          {"take_screenshot", json::object(), allowed()},
          {"get_cursor_position", nullptr, allowed()},
          {"read_clipboard", json::object(), allowed()},
          {"copy_to_clipboard", {{"text", "x"}}, allowed()},
          {"type_text", {{"text", long_text}}, needs("Type text: \"" + long_text.substr(0, 60) + "\"", "medium")},
          {"type_text", json::object(), needs("Type text: \"...\"", "medium")},
          {"insert_at_cursor", {{"text", "h\u00e9"}}, needs("Insert text: \"h\u00e9\"", "medium")},
          {"press_key", {{"key", "t"}, {"modifiers", {"ctrl", "shift"}}}, needs("Press: ctrl + shift + t", "medium")},
          {"press_key", {{"key", "enter"}}, needs("Press: enter", "medium")},
          {"press_key", {{"modifiers", {"ctrl", 5, "alt"}}}, needs("Press: ctrl + alt + unknown", "medium")},
          {"press_key", {{"key", "a"}, {"modifiers", "ctrl"}}, needs("Press: a", "medium")},
          {"click_at", {{"x", 10.5}, {"y", 20}}, allowed()},
          {"scroll", json::object(), allowed()},
          {"focus_window", {{"title", "x"}}, allowed()},
          {"drag_mouse", json::object(), allowed()},
      },
      context);

  // With the switch on, the pointer and window actions that passed above need low-risk approval;
  // press_key keeps its medium level.
  context.always_ask_before_ui_control = true;
  // Coordinates are shown as signed 64-bit integers, and what does not fit that becomes 0: the
  // fraction 10.5, the string "3", a missing value, and 9223372036854775808, which is one above
  // the largest such integer.
  expect_cases(
      {
          {"click_at", {{"x", 10.5}, {"y", 20}}, needs("Click at (0, 20)", "low")},
          {"click_at", {{"x", -7}, {"y", 9223372036854775808ULL}}, needs("Click at (-7, 0)", "low")},
          {"click_at", {{"x", "3"}}, needs("Click at (0, 0)", "low")},
          {"scroll", json::object(), needs("UI action: scroll", "low")},
          {"drag_mouse", json::object(), needs("UI action: drag_mouse", "low")},
          {"focus_window", json::object(), needs("UI action: focus_window", "low")},
          {"press_key", {{"key", "x"}}, needs("Press: x", "medium")},
      },
      context);
}

TEST(ToolPolicy, CategoryMustBeEnabledButBlockedProgramsComeFirst) {
  // No category is enabled, so the reason in the answer reveals which check ran first: shutdown is
  // refused as a program, ls only because Shell is off.
  PermissionContext none{{}, {}, "", false, std::nullopt};
  expect_cases(
      {
          {"take_screenshot", json::object(), blocked("Tool category 'Screen' is not enabled in settings.")},
          {"run_command", {{"program", "shutdown"}}, blocked("Program 'shutdown' is blocked for safety.")},
          {"run_command", {{"program", "ls"}}, blocked("Tool category 'Shell' is not enabled in settings.")},
          {"open_url", {{"url", "https://a.com"}}, blocked("Tool category 'Browser' is not enabled in settings.")},
      },
      none);
  // Category names must match exactly, so neither "screen" nor "Screen " enables Screen. The
  // correct Clipboard entry beside them still works.
  PermissionContext cased{{"screen", "Screen ", "Clipboard"}, {}, "", false, std::nullopt};
  expect_cases(
      {
          {"take_screenshot", json::object(), blocked("Tool category 'Screen' is not enabled in settings.")},
          {"read_clipboard", json::object(), allowed()},
      },
      cased);
}

// Builds a profile folder with documents, a script and odd names, plus a folder outside it. Links
// cross between the two so that tests can tell a path's spelling from the place it leads to.
class ToolPolicyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("nimbrel-policy-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left; otherwise create_symlink
    // would fail on an existing name.
    fs::remove_all(root_);
    profile_ = root_ / "home" / "me";
    fs::create_directories(profile_ / "docs");
    fs::create_directories(root_ / "elsewhere");
    // The folders must exist by now, because ofstream does not create them and would fail
    // silently.
    write(profile_ / "notes.txt");
    write(profile_ / "Report.PDF");
    write(profile_ / "run.sh");
    write(profile_ / "archive.tar.");
    write(profile_ / ".hidden");
    write(root_ / "elsewhere" / "secret.txt");
    // The name looks like a document but the target is a script.
    fs::create_symlink(profile_ / "run.sh", profile_ / "looks.txt");
    // A folder link inside the profile that leads out of it.
    fs::create_symlink(root_ / "elsewhere", profile_ / "escape");
    // Canonical names, in case the temporary folder itself sits behind a link.
    profile_ = fs::canonical(profile_);
    // canonical needs an existing path, so this has to come after the tree is built.
    root_ = fs::canonical(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream is closed at the end of the statement, so the file is on disk when the
  // call returns. Its content does not matter to the tests.
  static void write(const fs::path& p) { std::ofstream(p) << "x"; }
  // The argument must be relative, since joining an absolute path would replace the profile
  // folder.
  std::string at(const fs::path& rel) const { return (profile_ / rel).string(); }
  // With no roots given, the profile folder is the one place where reads are allowed.
  PermissionContext context(std::vector<std::string> roots = {}) const {
    return {kAll, std::move(roots), "", false, profile_.string()};
  }

  fs::path root_;
  fs::path profile_;
};

TEST_F(ToolPolicyFiles, ReadsStayInsideTheAllowedRoots) {
  // This file exists, so its refusal comes from where it lies and not from a failed lookup.
  const std::string outside = (root_ / "elsewhere" / "secret.txt").string();
  // The message quotes the path as the call gave it, not the resolved form.
  const auto refused = [](const std::string& p) { return blocked("'" + p + "' is outside the folders Nimbrel may read."); };
  // Files that do not exist yet are judged by their nearest existing folder, so
  // not-yet/deeper/new.txt counts as inside the profile. A ".." behind a missing folder cannot be
  // resolved and is refused, while docs/../../me/notes.txt resolves back into the profile. The
  // link named escape is followed and lands outside. Paths starting with two equal separators are
  // refused. Calls without a string path name nothing to compare and are allowed.
  expect_cases(
      {
          {"read_file", {{"path", at("notes.txt")}}, allowed()},
          {"read_file", {{"path", at("not-yet/deeper/new.txt")}}, allowed()},
          {"list_dir", {{"path", profile_.string()}}, allowed()},
          {"list_dir", {{"path", profile_.string() + "/"}}, allowed()},
          {"read_file", {{"path", at("missing/../notes.txt")}}, refused(at("missing/../notes.txt"))},
          {"read_file", {{"path", at("docs/../../me/notes.txt")}}, allowed()},  // exists: canonicalised
          {"read_file", {{"path", outside}}, refused(outside)},
          {"read_file", {{"path", at("escape/secret.txt")}}, refused(at("escape/secret.txt"))},
          {"read_file", {{"path", "//server/share/a.txt"}}, refused("//server/share/a.txt")},
          {"read_file", {{"path", "\\\\server\\share\\a.txt"}}, refused("\\\\server\\share\\a.txt")},
          {"read_file", json::object(), allowed()},
          {"read_file", {{"path", 7}}, allowed()},
      },
      context());
  // A sibling whose name starts like the root is not inside it.
  fs::create_directories(root_ / "home" / "me2");
  const std::string sibling = (root_ / "home" / "me2").string();
  expect_cases({{"list_dir", {{"path", sibling}}, refused(sibling)}}, context());
  // Roots that do not exist refuse every read that names a path.
  const auto missing_roots = context({(root_ / "nope").string()});
  expect_cases({{"read_file", {{"path", at("notes.txt")}}, refused(at("notes.txt"))},
                {"read_file", json::object(), allowed()}},
               missing_roots);
  // Explicit roots replace the profile folder.
  expect_cases({{"read_file", {{"path", outside}}, allowed()},
                {"read_file", {{"path", at("notes.txt")}}, refused(at("notes.txt"))}},
               context({(root_ / "elsewhere").string()}));
  // Without roots and without a profile folder nothing may be read.
  PermissionContext no_profile{kAll, {}, "", false, std::nullopt};
  expect_cases({{"read_file", {{"path", at("notes.txt")}}, refused(at("notes.txt"))}}, no_profile);
}

TEST_F(ToolPolicyFiles, OpenPathAsksUnlessItIsADocumentOrFolder) {
  const auto asks = [](const std::string& p) { return needs("Open (this may run a program): " + p, "high"); };
  // Opening passes without a question for existing folders and for files whose final target has a
  // document extension; the upper-case PDF counts too. Everything else here asks and is not
  // blocked: scripts, names without a usable extension such as "archive.tar." and ".hidden",
  // missing files, network paths, and the relative notes.txt, although the profile holds a file of
  // that name. A missing path is shown as an empty one.
  expect_cases(
      {
          {"open_path", {{"path", at("Report.PDF")}}, allowed()},
          {"open_path", {{"path", at("notes.txt")}}, allowed()},
          {"open_path", {{"path", at("docs")}}, allowed()},
          {"open_path", {{"path", at("run.sh")}}, asks(at("run.sh"))},
          {"open_path", {{"path", at("looks.txt")}}, asks(at("looks.txt"))},  // a link judged by its target
          {"open_path", {{"path", at("archive.tar.")}}, asks(at("archive.tar."))},
          {"open_path", {{"path", at(".hidden")}}, asks(at(".hidden"))},
          {"open_path", {{"path", at("missing.pdf")}}, asks(at("missing.pdf"))},
          {"open_path", {{"path", "notes.txt"}}, asks("notes.txt")},
          {"open_path", {{"path", "//server/share/a.pdf"}}, asks("//server/share/a.pdf")},
          {"open_path", json::object(), asks("")},
      },
      context());
}

TEST(ResolveExistingPath, NearestExistingAncestor) {
  // Made canonical first, because the function returns canonical paths and a linked temporary
  // folder would otherwise differ.
  const fs::path tmp = fs::canonical(fs::temp_directory_path());
  // Climbs past two missing levels until it reaches a folder that exists.
  EXPECT_EQ(resolve_existing_path(tmp / "no-such-a" / "no-such-b"), tmp);
  EXPECT_EQ(resolve_existing_path(tmp), tmp);
  // What ".." means behind a missing folder cannot be known, so there is no result.
  EXPECT_EQ(resolve_existing_path(tmp / "no-such-a" / ".." / "x"), std::nullopt);
  // A relative name is resolved from the current folder, which is the nearest existing ancestor
  // here.
  EXPECT_EQ(resolve_existing_path("no-such-relative-name"), fs::canonical(fs::current_path()));
  EXPECT_EQ(resolve_existing_path(""), std::nullopt);
}

TEST(NetworkPath, TwoLikeSeparators) {
  EXPECT_TRUE(is_network_path("\\\\srv\\x"));
  EXPECT_TRUE(is_network_path("//srv/x"));
  EXPECT_TRUE(is_network_path("\\\\?\\C:\\x"));
  EXPECT_FALSE(is_network_path("\\/srv"));
  EXPECT_FALSE(is_network_path("/"));
  EXPECT_FALSE(is_network_path("/home"));
}

TEST(ToolPolicy, WebAddressesNamedOrSearchedByTheRequest) {
  const auto ctx = [](std::string request) { return PermissionContext{kAll, {}, std::move(request), false, std::nullopt}; };
  const auto asks = [](const std::string& u) { return needs("Open web address: " + u, "medium"); };
  const auto open = [](const std::string& u) { return json{{"url", u}}; };

  const auto named = ctx("open google.com please");
  expect_cases(
      {
          {"open_url", open("http://www.google.com/"), allowed()},
          {"open_url", open("https://google.com"), allowed()},
          {"open_url", open("http://www.google.com/login"), asks("http://www.google.com/login")},
          {"open_url", open("https://google.com:8443/"), asks("https://google.com:8443/")},
          {"open_url", open("https://user@google.com/"), asks("https://user@google.com/")},
          {"open_url", open("https://google.com/ "), asks("https://google.com/ ")},
          {"open_url", open("https://google.com/\"x"), asks("https://google.com/\"x")},
          {"open_url", open("https://google.com/\nx"), asks("https://google.com/\nx")},
          {"open_url", open("https://google.com/\u00a0"), asks("https://google.com/\u00a0")},
          {"open_url", open("file:///etc/passwd"), asks("file:///etc/passwd")},
          {"open_url", open("javascript:alert(1)"), asks("javascript:alert(1)")},
          {"open_url", open("not a url"), asks("not a url")},
          {"open_url", json::object(), asks("")},
      },
      named);
  // An address written out in full covers its path too. The brackets and full stop around it in
  // the sentence are not part of it, and a final slash makes no difference.
  expect_cases({{"open_url", open("https://github.com/a/b/"), allowed()}},
               ctx("look at (https://github.com/a/b)."));
  // An address with a user name asks even when the request contains exactly the same text.
  expect_cases({{"open_url", open("https://user@github.com/a"), asks("https://user@github.com/a")}},
               ctx("open https://user@github.com/a"));

  const auto search = ctx("Search google for cat videos.");
  // Naming google together with search words covers its front page and a search whose words occur
  // in the request, so "cat" alone passes and "dog" does not. The words are compared with case,
  // which is why Cat+Videos asks. Both q and query are accepted, but it must be the only
  // parameter, on the /search path, without a fragment and on the same host: google.co.uk asks.
  expect_cases(
      {
          {"open_url", open("https://www.google.com/search?q=cat+videos"), allowed()},
          {"open_url", open("https://www.google.com/search?q=Cat+Videos"), asks("https://www.google.com/search?q=Cat+Videos")},
          {"open_url", open("https://www.google.com/"), allowed()},
          {"open_url", open("https://google.com/search?query=cat"), allowed()},
          {"open_url", open("https://www.google.com/search?q=cat+videos&page=2"),
           asks("https://www.google.com/search?q=cat+videos&page=2")},
          {"open_url", open("https://www.google.com/images?q=cat+videos"),
           asks("https://www.google.com/images?q=cat+videos")},
          {"open_url", open("https://www.google.co.uk/search?q=cat+videos"),
           asks("https://www.google.co.uk/search?q=cat+videos")},
          {"open_url", open("https://www.google.com/search?q=dog"), asks("https://www.google.com/search?q=dog")},
          {"open_url", open("https://www.google.com/search?x=cat"), asks("https://www.google.com/search?x=cat")},
          {"open_url", open("https://www.google.com/search?q=cat#top"), asks("https://www.google.com/search?q=cat#top")},
          {"open_url", open("https://evil.com/search?q=cat"), asks("https://evil.com/search?q=cat")},
          {"open_url", open("https://8.8.8.8/search?q=cat"), asks("https://8.8.8.8/search?q=cat")},
      },
      search);
}

}  // namespace
}  // namespace nimbrel
