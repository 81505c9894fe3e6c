// The desktop context of a shake: the application named by the title, the
// open-windows list, the stored desktop text and the screen-context prompt.
#include <gtest/gtest.h>

#include "context/desktop_context.h"
#include "context/desktop_text.h"
#include "context/selected_text.h"
#include "context_support.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using testing::ContextDesk;
using testing::window;

// An absent app_name means the title gives no context at all, as for an empty or blank title.
// Known browser names win over the split at dashes: "Search - Opera - Arc" gives Opera although
// Arc comes last, and "Something Brave" needs no dash. Otherwise the last dash-separated part is
// taken and trimmed, so "a - b -  Word  " gives Word, and a title without a dash stands whole.
TEST(AppContextForTitle, Table) {
  struct Case {
    std::string title;
    std::optional<std::string> app_name;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Inbox - Mozilla Firefox Private Browsing", "Mozilla Firefox"},
      {"News \u2014 Microsoft Edge beta", "Microsoft Edge"},
      {"My Arc", "Arc"},
      {"Something Brave", "Brave"},
      {"Search - Opera - Arc", "Opera"},
      {"a - b -  Word  ", "Word"},
      {"Untitled", "Untitled"},
      {"Report - Google Chrome", "Google Chrome"},
      {"Budget 2024 - Excel", "Excel"},
  };
  for (const auto& c : cases) {
    auto context = app_context_for_title(c.title, no_explorer_folder);
    if (!c.app_name) {
      EXPECT_FALSE(context) << c.title;
      // Rows without a context stop here, because the checks below dereference it.
      continue;
    }
    ASSERT_TRUE(context) << c.title;
    EXPECT_EQ(context->app_name, c.app_name) << c.title;
    EXPECT_EQ(context->file_path, std::nullopt);
    EXPECT_EQ(context->browser_url, std::nullopt);
  }
}

// The counter shows when the folder query runs, which matters as much as what it returns: one call
// for each title ending in "File Explorer", none for the lower-case "file explorer".
TEST(AppContextForTitle, ExplorerFolderComesFromTheQueryOnlyForExplorer) {
  int queries = 0;
  // Builds a query that returns a fixed answer. The answer is captured by value, so each lookup
  // has its own, while the count is captured by reference and adds up over the whole test.
  auto folder = [&queries](std::optional<std::string> out) {
    return [&queries, out] {
      ++queries;
      return out;
    };
  };
  // The leading space and the trailing line break of the answer are trimmed off before it becomes
  // file_path.
  auto found = app_context_for_title("Downloads - File Explorer", folder(" C:\\Users\\me\\Downloads\r\n"));
  EXPECT_EQ(found, (AppContext{"File Explorer", std::nullopt, "C:\\Users\\me\\Downloads"}));
  // An answer of nothing but whitespace counts as no folder, yet the application name still
  // stands.
  EXPECT_EQ(app_context_for_title("Downloads - File Explorer", folder("  \n")),
            (AppContext{"File Explorer", std::nullopt, std::nullopt}));
  EXPECT_EQ(app_context_for_title("Downloads - File Explorer", folder(std::nullopt)),
            (AppContext{"File Explorer", std::nullopt, std::nullopt}));
  EXPECT_EQ(queries, 3);
  (void)app_context_for_title("file explorer", folder("x"));
  EXPECT_EQ(queries, 3);
  // An absent address is written as null, so the key stays in the JSON.
  EXPECT_EQ(serialize_app_context(*found).dump(),
            R"({"app_name":"File Explorer","browser_url":null,"file_path":"C:\\Users\\me\\Downloads"})");
}

// Of the eight windows three survive. The lower-case ".exe" ending is removed even when doubled,
// while "EXCEL.EXE" keeps its upper-case one. Titles are trimmed and cut to 120 characters, and of
// two equal pairs the first one's spelling is kept.
TEST(OpenWindows, ListRules) {
  std::vector<CollectedWindow> in = {
      {"EXCEL.EXE", "Budget 2024 - Excel", false},
      {"excel.EXE", "Budget 2024 - Excel", false},  // same pair ignoring the app's case
      {"notepad.exe.exe", "  notes.txt - Notepad ", true},
      {"Nimbrel.exe", "Nimbrel", false},
      {"explorer.exe", "Program Manager", false},
      {"", "No process", false},
      {"app.exe", "   ", false},
      {"editor", std::string(200, 'x'), false},
  };
  auto list = open_windows_list(in);
  EXPECT_EQ(list, (std::vector<OpenWindowEntry>{{"EXCEL.EXE", "Budget 2024 - Excel", false},
                                                {"notepad", "notes.txt - Notepad", true},
                                                {"editor", std::string(120, 'x'), false}}));

  // The titles run from w0 to w29. The cap of 25 keeps the front of the list, so the last entry
  // left is w24.
  std::vector<CollectedWindow> many;
  for (int i = 0; i < 30; ++i) many.push_back({"app", "w" + std::to_string(i), false});
  auto capped = open_windows_list(many);
  ASSERT_EQ(capped.size(), 25u);
  EXPECT_EQ(capped.back().title, "w24");
}

// Collecting comes before the list rules: here the file name is cut from the path, with either
// kind of slash, but ".exe" stays on. A minimized window is kept and flagged, unlike a hidden or
// cloaked one.
TEST(OpenWindows, EnumerationSkipsHiddenToolOwnedCloakedAndUntitledWindows) {
  ContextDesk desk;
  desk.desktop.set_process_image(10, "C:\\Program Files\\App\\app.exe");
  desk.desktop.set_process_image(11, "/usr/bin/editor");
  auto hidden = window(2, "hidden", 10);
  hidden.visible = false;
  auto tool = window(3, "tool", 10);
  tool.tool_window = true;
  auto owned = window(4, "owned", 10);
  owned.has_owner = true;
  auto cloaked = window(5, "cloaked", 10);
  cloaked.cloaked = true;
  auto minimized = window(7, "min", 11);
  minimized.minimized = true;
  std::vector<CollectedWindow> out;
  // Process 99 has no image set, so its window is collected with an empty name; open_windows_list
  // is the step that drops such entries.
  for (const auto& w : {window(1, "main", 10), hidden, tool, owned, cloaked, window(6, "", 10), minimized,
                        window(8, "no process", 99)})
    collect_window_proc(desk.desktop, w, out);
  EXPECT_EQ(out, (std::vector<CollectedWindow>{
                     {"app.exe", "main", false}, {"editor", "min", true}, {"", "no process", false}}));
}

// No foreground window and a foreground window with a blank title give the same result, an absent
// title, so callers never get an empty string here.
TEST(ActiveWindowTitle, TrimmedOrAbsent) {
  ContextDesk desk;
  EXPECT_EQ(active_window_title(desk.desktop), std::nullopt);
  desk.desktop.set_windows({window(1, "  Budget - Excel \n"), window(2, " \t ")});
  desk.desktop.set_foreground(1);
  EXPECT_EQ(active_window_title(desk.desktop), "Budget - Excel");
  desk.desktop.set_foreground(2);
  EXPECT_EQ(active_window_title(desk.desktop), std::nullopt);
}

// The user's window in front is never one of this program's, nor one that
// is not shown: then the front-most shown window of another program stands
// in (the one that was in front before ours), or none.
TEST(UserForegroundWindow, NeverThisProgramsWindowNorAHiddenOne) {
  // A fixed id handed to user_foreground_window lets the rows mark windows as ours without
  // depending on the id of the running test process.
  constexpr std::uint32_t kOwn = 4242;
  auto hidden = [](WindowInfo w) {
    w.visible = false;
    return w;
  };
  auto minimized = [](WindowInfo w) {
    w.minimized = true;
    return w;
  };
  auto tool = [](WindowInfo w) {
    w.tool_window = true;
    return w;
  };
  const auto overlay = tool(window(1, "Nimbrel", kOwn));
  const auto welcome = hidden(window(2, "Welcome to Nimbrel", kOwn));
  const auto editor = window(3, "notes.txt - Editor", 10);
  const auto mail = window(4, "Inbox - Mail", 11);
  struct Case {
    std::string name;
    std::vector<WindowInfo> windows;  // front first
    // Set apart from the window list, so a row can name a foreground window that the list lacks,
    // as 77 does.
    std::optional<WindowId> foreground;
    std::optional<WindowId> expected;
  };
  const Case cases[] = {
      {"another program's window in front", {overlay, editor, mail}, 3, 3},
      {"a shown window of no known process", {window(9, "X", 0), editor}, 9, 9},
      {"our overlay in front", {overlay, editor, mail}, 1, 3},
      {"our hidden welcome window still named", {welcome, mail, editor}, 2, 4},
      {"a window of ours the list does not know", {editor}, 77, 3},
      {"hidden, minimized and tool windows are passed over",
       {overlay, hidden(window(5, "gone", 12)), minimized(window(6, "min", 13)), tool(window(7, "palette", 14)), mail},
       1, 4},
      {"a foreign window being hidden", {hidden(editor), mail}, 3, 4},
      {"only our windows", {overlay, welcome}, 1, std::nullopt},
      {"nothing in front", {editor, mail}, std::nullopt, std::nullopt},
  };
  // Each row gets a fresh desk, so no windows or foreground carry over from the row before.
  for (const auto& c : cases) {
    ContextDesk desk;
    desk.desktop.set_windows(c.windows);
    desk.desktop.set_foreground(c.foreground);
    EXPECT_EQ(user_foreground_window(desk.desktop, kOwn), c.expected) << c.name;
  }
}

TEST(UserForegroundWindow, TheTitleAndTheCopyChordFollowIt) {
  ContextDesk desk;
  // The calls below take no process id, so our window must carry the real id of this process to be
  // recognized.
  const auto own = own_process_id();
  desk.desktop.set_windows({window(1, "Welcome to Nimbrel", own), window(2, "Budget - Excel", 10)});
  desk.desktop.set_foreground(1);
  EXPECT_EQ(active_window_title(desk.desktop), "Budget - Excel");
  // The keyboard is with our window: no copy chord goes anywhere.
  (void)snapshot_clipboard(desk.desktop, desk.clock);
  EXPECT_TRUE(desk.ops("key").empty());
  // Back with the user's window: the chord goes to it.
  desk.desktop.set_foreground(2);
  (void)snapshot_clipboard(desk.desktop, desk.clock);
  // The log is not cleared between the two snapshots. It held no key entries before, so any found
  // now come from the second one.
  EXPECT_FALSE(desk.ops("key").empty());
}

// Follows one shake through its steps: baseline, snapshot, then gathering, with the user's copied
// text arriving during the wait. The result must carry that text, and the title and screenshot
// exactly as they were passed in.
TEST(GatherContext, StoresTheDesktopTextAndPassesArgumentsThrough) {
  ContextDesk desk;
  desk.desktop.set_process_image(1, "C:\\Office\\EXCEL.EXE");
  desk.desktop.set_process_image(2, "C:\\Windows\\explorer.exe");
  desk.desktop.set_process_image(3, "C:\\Windows\\Notepad.exe");
  auto notepad = window(3, "notes.txt - Notepad", 3);
  notepad.minimized = true;
  desk.desktop.set_windows(
      {window(1, "Budget 2024 - Excel", 1), window(2, "Downloads - File Explorer", 2), notepad});
  desk.desktop.set_foreground(1);
  // The clipboard starts without text and the baseline is taken in that state, before the
  // snapshot, so the text set later is a change from both.
  desk.desktop.user_sets_clipboard_text(std::nullopt);
  remember_clipboard_baseline(desk.desktop);

  auto snapshot = snapshot_clipboard(desk.desktop, desk.clock);
  ::testing::internal::CaptureStderr();
  auto context = desk.during_copy_wait(
      [&] {
        // Runs on the worker thread, which sleeps on the manual clock. The test thread sets the
        // clipboard meanwhile and then advances the clock, so the order is fixed and does not hang
        // on real time.
        return gather_context_text(desk.desktop, desk.clock, std::string("Budget 2024 - Excel"),
                                   std::string("SHOT"), snapshot);
      },
      [&] { desk.desktop.user_sets_clipboard_text("row one and two"); });
  // Read only after during_copy_wait has joined the worker, so everything the worker logged is in
  // the captured text.
  const auto err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(context.selected_text, "row one and two");
  EXPECT_EQ(context.screenshot_b64, "SHOT");
  EXPECT_EQ(context.window_title, "Budget 2024 - Excel");
  EXPECT_EQ(context.app_context, (AppContext{"Excel", std::nullopt, std::nullopt}));
  EXPECT_EQ(context.windows.size(), 3u);
  // The stored text uses the names as the list rules leave them, which is why EXCEL.EXE keeps its
  // ending and the other two lose theirs.
  EXPECT_EQ(cached_desktop_context(),
            "Active window: Budget 2024 - Excel\n"
            "Open windows, front first:\n"
            "- EXCEL.EXE: Budget 2024 - Excel\n"
            "- explorer: Downloads - File Explorer\n"
            "- Notepad: notes.txt - Notepad (minimized)\n");
  EXPECT_NE(err.find("[shake] context: screenshot OK, 3 open windows, active window Budget 2024 - Excel\n"),
            std::string::npos);

  // No title and no windows: empty desktop text, "unknown" in the log.
  desk.desktop.set_windows({});
  // The clipboard still holds the text from the first run, so a new snapshot is needed as the
  // starting point for the second.
  snapshot = snapshot_clipboard(desk.desktop, desk.clock);
  ::testing::internal::CaptureStderr();
  // The nullptr becomes an empty function, which during_copy_wait skips: nothing happens during
  // this wait.
  context = desk.during_copy_wait(
      [&] { return gather_context_text(desk.desktop, desk.clock, std::nullopt, std::nullopt, snapshot); }, nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[shake] context: screenshot NONE, 0 open windows, active window unknown\n"),
            std::string::npos);
  EXPECT_FALSE(context.app_context);
  // The empty text replaces the one stored by the first run, so no stale window list is left
  // behind.
  EXPECT_EQ(cached_desktop_context(), "");
}

// The prompt exists only if some part has content. The active-window line of the desktop text is
// left out, so a text with that line alone gives none. A blank selection counts as absent, but one
// with content keeps its outer spaces, as " sel " does, while the end of the window list is
// trimmed.
TEST(FormatScreenContext, Table) {
  const std::string intro(kScreenContextIntro);
  struct Case {
    std::string name;
    std::optional<std::string> title;
    std::optional<json> app;
    std::optional<std::string> selection;
    std::string desktop;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"nothing at all", std::nullopt, std::nullopt, "   ", "", std::nullopt},
      {"only the active-window line of the desktop text", std::nullopt, std::nullopt, std::nullopt,
       "Active window: X\n", std::nullopt},
      {"all lines in order",
       "Inbox",
       json{{"app_name", "Mail"}, {"browser_url", "https://m.example"}, {"file_path", "C:\\x"}},
       " sel ",
       "Active window: Inbox\nOpen windows, front first:\n- mail: Inbox\n- b: c  \n",
       intro + "\nApplication: Mail\nWindow title: Inbox\nWeb address: https://m.example\nFolder shown: C:\\x\n"
               "Selected text:\n<selection>\n sel \n</selection>\nOpen windows, front first:\n- mail: Inbox\n- b: c"},
      {"non-string and empty values count as absent", "", json{{"app_name", 5}, {"file_path", ""}}, std::nullopt,
       "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // format_screen_context takes the desktop text from the store and not as an argument, so each
    // row must write its own first, or it would see the text of the row before.
    store_desktop_context(c.desktop);
    EXPECT_EQ(format_screen_context(c.title, c.app, c.selection), c.expected);
  }
}

}  // namespace
}  // namespace nimbrel
