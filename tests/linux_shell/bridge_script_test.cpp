// The scripts the shell puts into pages, run in a real JavaScript engine
// (JavaScriptCore, the engine of the webviews): whatever the core sends is
// data that arrives unchanged and never runs as script.
#include <jsc/jsc.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/bridge_script.h"

namespace nimbrel::bridge {
namespace {

// A JavaScript context with a `window` like a page's top frame and a
// setTimeout that runs its callbacks when the test says so.
class Page {
 public:
  // The context has no browser objects, so the ones used here are set up by hand. window.top is
  // window itself, as in a top frame, and the protocol is the application's own. runTimers swaps
  // the list before it runs the callbacks, so a timer set by a callback waits for the next call.
  Page() : context_(jsc_context_new()) {
    eval("var window = globalThis; window.top = window; var location = { protocol: 'nimbrel:' };"
         "var timers = []; function setTimeout(f) { timers.push(f); }"
         "function runTimers() { var t = timers; timers = []; t.forEach(function (f) { f(); }); }"
         "var console = { error: function () {} };");
  }
  ~Page() { g_object_unref(context_); }
  // Results come back as JSON text: a string keeps its quotes, and undefined, which has no JSON
  // form, becomes the bare word. A script that throws yields text starting with "exception: ", so
  // it fails any comparison with an expected value.
  std::string eval(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
    JSCException* exception = jsc_context_get_exception(context_);
    std::string out;
    if (exception != nullptr) {
      out = std::string("exception: ") + jsc_exception_get_message(exception);
      // The context keeps the exception until it is cleared; otherwise the next eval would report
      // it again.
      jsc_context_clear_exception(context_);
    } else {
      char* json = jsc_value_to_json(value, 0);
      out = json ? json : "undefined";
      g_free(json);
    }
    g_object_unref(value);
    return out;
  }

 private:
  JSCContext* context_;
};

// Plays the part of the page's own bridge and is evaluated after init_script. The arguments are
// stored as they come, so a test can compare whole events.
const char* kCollector =
    "var got = []; window.__nimbrel_event = function (n, p, t) { got.push([n, p, t]); };";

// Each payload gets a fresh page, so nothing one of them left behind can affect the next. No timer
// has to run here: the handler is in place and no event is being held, so the event reaches it at
// once.
TEST(BridgeScript, EventPayloadsArriveAsTheSameData) {
  const json cases[] = {
      json("</script><script>window.pwned = 1</script>"),
      json("line\u2028separator\u2029paragraph"),
      json("quote \" back \\ slash ' single ` tick ${x}"),
      json{{"nested", json::array({1, nullptr, true, "<!--"})}, {"&", "&amp;"}},
      json("\x01\x1f control"),
      json::array(),
      json(nullptr),
  };
  for (const auto& payload : cases) {
    Page page;
    page.eval(init_script("overlay"));
    page.eval(kCollector);
    EXPECT_EQ(page.eval(event_script("ai-chunk", payload, std::nullopt)), "undefined");
    // The third element is the target window; std::nullopt arrives as null.
    EXPECT_EQ(json::parse(page.eval("got")), json::array({json::array({"ai-chunk", payload, nullptr})})) << payload;
    // Would be something else if the first payload had run as script. The inner quotes belong to
    // the JSON form of the string.
    EXPECT_EQ(page.eval("typeof window.pwned"), "\"undefined\"");
  }
}

// Payloads alternate between objects and strings with awkward characters, and every third event
// names a target. Event 6 is {"n": 6} for "overlay", event 7 a string with a null target, and
// after it comes one extra entry that makes the handler throw. That entry is left out of expected.
TEST(BridgeScript, SeveralEventsArriveInOrderInOneScript) {
  Page page;
  page.eval(init_script("overlay"));
  page.eval("var got = []; window.__nimbrel_event = function (n, p, t) {"
            " if (p === 'throw') throw new Error('x'); got.push([n, p, t]); };");
  std::vector<std::string> entries;
  json expected = json::array();
  for (int i = 0; i < 500; ++i) {
    const json payload = i % 2 ? json("</script>\u2028" + std::to_string(i)) : json{{"n", i}};
    entries.push_back(event_entry("ai-chunk", payload, i % 3 ? std::nullopt : std::optional<std::string_view>("overlay")));
    expected.push_back(json::array({"ai-chunk", payload, i % 3 ? json(nullptr) : json("overlay")}));
    // A handler that throws does not keep the later events away.
    if (i == 7) entries.push_back(event_entry("e", json("throw"), std::nullopt));
  }
  // "undefined" also shows that the handler's error did not leave the script, since eval would
  // then return the exception text.
  EXPECT_EQ(page.eval(events_script(entries)), "undefined");
  EXPECT_EQ(json::parse(page.eval("got")), expected);
  EXPECT_EQ(page.eval(events_script({})), "undefined");
}

TEST(BridgeScript, InvalidUtf8BecomesReplacementCharacters) {
  Page page;
  page.eval(init_script("overlay"));
  page.eval(kCollector);
  // Each of the two invalid bytes becomes one U+FFFD. The literal is split before "b" because b is
  // a hex digit and would be read as part of the \xfe escape.
  page.eval(event_script("e", json(std::string("a\xff\xfe" "b")), "settings"));
  EXPECT_EQ(json::parse(page.eval("got")), json::parse(R"([["e", "a\ufffd\ufffdb", "settings"]])"));
}

TEST(BridgeScript, ScriptJsonHasNoCharacterThatCanEndAScriptOrALiteral) {
  const std::string out = script_json(json("</script>\u2028\u2029<!--&>é"));
  EXPECT_EQ(out, R"("\u003c/script\u003e\u2028\u2029\u003c!--\u0026\u003e\u00e9")");
  // The loop variable is unsigned so that a byte from 0x80 up compares as large; as a signed char
  // it would be negative and pass.
  for (unsigned char c : out) EXPECT_LT(c, 0x80);
}

// The label holds a quote and a closing script tag, so it has to be escaped like a payload and
// still read back as the same text.
TEST(BridgeScript, LabelIsFixedAndEventsWaitForThePageBridge) {
  Page page;
  page.eval(init_script("we\"lcome</script>"));
  EXPECT_EQ(page.eval("window.__NIMBREL_LABEL__"), R"("we\"lcome</script>")");
  // The assignment has to leave the label as it was: a page cannot take the name of another
  // window.
  page.eval("window.__NIMBREL_LABEL__ = 'settings'");
  EXPECT_EQ(page.eval("window.__NIMBREL_LABEL__"), R"("we\"lcome</script>")");
  // Before the page's bridge listens, events are held...
  page.eval(event_script("first", json{{"n", 1}}, std::nullopt));
  page.eval(event_script("second", json(2), "welcome"));
  page.eval(kCollector);
  // Installing the handler is not enough to release the held events; that happens in a timer
  // callback, which the test runs by hand.
  EXPECT_EQ(page.eval("got"), "[]");
  // ...and handed on, in order, once it had a turn to subscribe.
  page.eval("runTimers()");
  EXPECT_EQ(json::parse(page.eval("got")), json::parse(R"([["first", {"n": 1}, null], ["second", 2, "welcome"]])"));
  // Later events go straight through.
  page.eval(event_script("third", json(3), std::nullopt));
  EXPECT_EQ(json::parse(page.eval("got")).size(), 3u);
}

// Both values are tried, and the page then writes the opposite one, so a flag that was merely set
// or that ignored the argument would fail in one of the rounds.
TEST(BridgeScript, AWindowWithoutTransparencyIsToldSoOnce) {
  for (const bool opaque : {false, true}) {
    Page page;
    page.eval(init_script("overlay", opaque));
    EXPECT_EQ(page.eval("window.__NIMBREL_OPAQUE__"), opaque ? "true" : "false");
    page.eval("window.__NIMBREL_OPAQUE__ = " + std::string(opaque ? "false" : "true"));
    EXPECT_EQ(page.eval("window.__NIMBREL_OPAQUE__"), opaque ? "true" : "false");
  }
}

TEST(BridgeScript, PagesOfOtherOriginsGetNoLabel) {
  Page page;
  // Has to come before init_script, which decides by the page's origin whether to set the label.
  page.eval("location.protocol = 'http:'");
  page.eval(init_script("welcome"));
  EXPECT_EQ(page.eval("typeof window.__NIMBREL_LABEL__"), "\"undefined\"");
}

// Missing and null args both become an empty object, while an array is refused. cmd has to be a
// string that is not empty, and the message itself an object.
TEST(BridgeMessage, Reading) {
  struct Case {
    const char* text;
    bool ok;
    const char* cmd;
    json args;
  };
  const Case cases[] = {
      {R"({"cmd":"get_config","args":{"a":1}})", true, "get_config", json{{"a", 1}}},
      {R"({"cmd":"app_info"})", true, "app_info", json::object()},
      {R"({"cmd":"app_info","args":null})", true, "app_info", json::object()},
      {R"({"cmd":"x","args":[1]})", false, "", {}},
      {R"({"cmd":"","args":{}})", false, "", {}},
      {R"({"cmd":5})", false, "", {}},
      {R"("get_config")", false, "", {}},
      {"not json", false, "", {}},
  };
  for (const auto& c : cases) {
    auto m = parse_message(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.text;
    // A message that was wrongly refused has already been reported above; the check keeps it from
    // being dereferenced.
    if (m && c.ok) {
      EXPECT_EQ(m->cmd, c.cmd);
      EXPECT_EQ(m->args, c.args);
    }
  }
}

TEST(BridgeAddresses, OwnOriginOnly) {
  EXPECT_EQ(page_url("index.html"), "nimbrel://localhost/index.html");
  EXPECT_EQ(page_url("/index.html"), "nimbrel://localhost/index.html");
  const std::pair<const char*, bool> cases[] = {
      {"nimbrel://localhost/index.html", true},
      {"NIMBREL://localhost/index.html?x#y", true},
      {"nimbrel://localhost", true},
      {"nimbrel://localhost.evil/index.html", false},
      {"nimbrel://localhost@evil/index.html", false},
      {"nimbrel://localhost:8080/index.html", false},
      {"nimbrel://other/index.html", false},
      {"http://localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [uri, ok] : cases) EXPECT_EQ(is_app_url(uri), ok) << uri;
  // Origin and query are dropped and the leading slash stays, which is the form the asset lookup
  // expects.
  EXPECT_EQ(app_path("nimbrel://localhost/assets/a.js?v=1"), "/assets/a.js");
}

TEST(BridgeAddresses, WhatTheOpenCommandAccepts) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com", true}, {"http://x", true},       {"mailto:a@b.c", true}, {"tel:123", true},
      {"https://", false},           {"https:// x", false},    {"javascript:alert(1)", false},
      {"file:///etc/passwd", false}, {"HTTPS://example.com", false}, {"nimbrel://localhost/", false},
  };
  for (const auto& [uri, ok] : cases) EXPECT_EQ(openable_address(uri), ok) << uri;
}

TEST(BridgePermissions, OwnPagesMicrophoneOnly) {
  // Carries a query, so the rule has to look at the origin and cannot compare with one fixed
  // address.
  const std::string own = "nimbrel://localhost/index.html?window=overlay";
  struct Row {
    PermissionAsk ask;
    bool allowed;
  };
  // The three flags are audio, video and display. A request is granted when audio alone is set and
  // the page is our own; one that asks for nothing is refused too.
  const std::vector<Row> rows = {
      {{PermissionKind::user_media, true, false, false, own}, true},
      {{PermissionKind::user_media, true, false, false, "NIMBREL://localhost/"}, true},
      // A camera, the screen, or both with the microphone.
      {{PermissionKind::user_media, false, true, false, own}, false},
      {{PermissionKind::user_media, true, true, false, own}, false},
      {{PermissionKind::user_media, false, false, true, own}, false},
      {{PermissionKind::user_media, true, false, true, own}, false},
      {{PermissionKind::user_media, false, false, false, own}, false},
      // Other pages, however close to ours.
      {{PermissionKind::user_media, true, false, false, "https://example.com/"}, false},
      {{PermissionKind::user_media, true, false, false, "nimbrel://localhost:8080/"}, false},
      {{PermissionKind::user_media, true, false, false, "nimbrel://user@localhost/"}, false},
      {{PermissionKind::user_media, true, false, false, "nimbrel://localhost.example.com/"}, false},
      {{PermissionKind::user_media, true, false, false, "http://localhost/"}, false},
      {{PermissionKind::user_media, true, false, false, "file:///index.html"}, false},
      {{PermissionKind::user_media, true, false, false, "about:blank"}, false},
      {{PermissionKind::user_media, true, false, false, ""}, false},
      // Every other kind, on our own page too.
      {{PermissionKind::other, true, false, false, own}, false},
      {{PermissionKind::other, false, false, false, own}, false},
  };
  for (const auto& [ask, allowed] : rows) {
    EXPECT_EQ(permission_allowed(ask), allowed)
        << ask.page_uri << " audio " << ask.audio << " video " << ask.video << " display " << ask.display
        << " kind " << static_cast<int>(ask.kind);
  }
}

}  // namespace
}  // namespace nimbrel::bridge
