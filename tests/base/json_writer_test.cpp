/*
 * Checks to_json_text against Python's json module and against texts written out by hand. For the
 * comparison, nlohmann dumps a value, python_dumps runs python3 on that dump through a temporary
 * file, and the compact and indented texts that come back must equal the writer's two texts. The
 * fixed strings cover layout, bytes that are not valid UTF-8 and a float with no JSON form. The
 * comparison needs python3 on the path and a writable /tmp.
 */
#include "base/json_writer.h"

#include <cstdio>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <unistd.h>

namespace nimbrel {
namespace {

// Python's json module as the reference: it reads the value (members in text
// order) and prints it compact and with indent=2, separated by a NUL byte.
std::string python_dumps(const std::string& ascii_json) {
  char path[] = "/tmp/nimbrel-json-oracle-XXXXXX";
  int fd = mkstemp(path);
  // The message is returned as if it were Python's output, so the comparison fails and shows it.
  if (fd < 0) return "mkstemp failed";
  (void)!write(fd, ascii_json.data(), ascii_json.size());
  close(fd);
  std::string command = std::string("python3 -c '") +
                        "import json,sys,collections\n"
                        "v=json.load(open(sys.argv[1]),object_pairs_hook=collections.OrderedDict)\n"
                        "o=sys.stdout.buffer\n"
                        "o.write(json.dumps(v,separators=(\",\",\":\"),ensure_ascii=False).encode())\n"
                        "o.write(bytes([0]))\n"
                        "o.write(json.dumps(v,indent=2,ensure_ascii=False).encode())' " +
                        path;
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  unlink(path);
  return out;
}

template <class J>
void expect_same_as_python(const J& value) {
  // Dumped compactly with non-ASCII escaped, so Python reads the same value whatever encoding its
  // locale gives open().
  std::string expected = python_dumps(value.dump(-1, ' ', true));
  // The NUL is built by count because a "\0" literal would be taken as an empty string.
  EXPECT_EQ(to_json_text(value, false) + std::string(1, '\0') + to_json_text(value, true), expected)
      << value.dump();
}

TEST(JsonWriter, MatchesPythonJsonDumps) {
  std::string controls;
  // Starts at NUL, which += on a char keeps as a character of the string.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  nlohmann::json sorted = {
      {"text", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 / \\ \" \x7F \xC2\x85 \xE2\x80\xA8"},
      {"controls", controls},
      {"empty_list", nlohmann::json::array()},
      {"empty_object", nlohmann::json::object()},
      {"nested", {{"b", {1, {2, {3, nlohmann::json::object()}}}}, {"a", nullptr}}},
      {"bools", {true, false}},
      {"ints", {0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()}},
      {"floats",
       {1.0, -0.0, 0.1, 0.0001, 0.00001, 1e15, 1e16, 1.5e-7, 123456.789, 1e22, 1.7976931348623157e308, 5e-324,
        -2.5e-300, 100.0, 3.14159}},
  };
  expect_same_as_python(sorted);

  // ordered_json keeps insertion order, so zeta must come out before alpha; plain json would sort
  // them.
  nlohmann::ordered_json ordered;
  ordered["zeta"] = "first";
  ordered["alpha"] = {{"y", 1}, {"x", nlohmann::ordered_json::array({"a", "b"})}};
  ordered["mid"] = nlohmann::ordered_json::object();
  expect_same_as_python(ordered);
}

TEST(JsonWriter, LayoutAndReplacementOfBadUtf8) {
  nlohmann::ordered_json v;
  v["a"] = 1;
  v["b"] = nlohmann::ordered_json::array({"x", nlohmann::ordered_json::array()});
  EXPECT_EQ(to_json_text(v, false), R"({"a":1,"b":["x",[]]})");
  EXPECT_EQ(to_json_text(v, true), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\",\n    []\n  ]\n}");
  // Invalid UTF-8 is written with U+FFFD, never thrown on.
  EXPECT_EQ(to_json_text(nlohmann::json("a\xFF" "b\xE6\x97")), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  EXPECT_EQ(to_json_text(nlohmann::json{{"k\xC0", "v"}}), "{\"k\xEF\xBF\xBD\":\"v\"}");
  EXPECT_EQ(to_json_text(nlohmann::json(std::numeric_limits<double>::quiet_NaN())), "null");
  // Only the control character below 0x20 is escaped; 0x7F and the slash stay as they are.
  EXPECT_EQ(json_quote("\x1f\x7f/"), "\"\\u001f\x7f/\"");
}

}  // namespace
}  // namespace nimbrel
