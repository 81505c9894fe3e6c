/*
 * Turns the JSON result of an executed tool into the text the model reads. render_tool_result
 * looks for a string under "error" first, then picks a sentence by tool name, and hands unlisted
 * tools to to_json_text. The field helpers read one key each and treat a missing or wrongly typed
 * value as absent or zero, so odd results still render. Nothing is kept between calls.
 */
#include "agent/tool_result_text.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "agent/utf8_scan.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace nimbrel {
namespace {

using nlohmann::json;

// The pointer goes into the passed result, so it is good only as long as that value lives
// unchanged.
const json* field(const json& result, std::string_view key) {
  if (!result.is_object()) return nullptr;
  const auto it = result.find(key);
  return it == result.end() ? nullptr : &*it;
}

std::optional<std::string> text_field(const json& result, std::string_view key) {
  const json* value = field(result, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::uint64_t unsigned_field(const json& result, std::string_view key) {
  const json* value = field(result, key);
  if (!value) return 0;
  // Unsigned is asked first because nlohmann's is_number_integer is also true for unsigned values.
  // A signed -3 and a fraction such as 3.5 both come out as 0.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    return n >= 0 ? static_cast<std::uint64_t>(n) : 0;
  }
  return 0;
}

std::int64_t signed_field(const json& result, std::string_view key) {
  const json* value = field(result, key);
  if (!value) return 0;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    // A value above the int64 maximum has no signed counterpart, so it becomes 0:
    // 9223372036854775807 passes, 9223372036854775808 does not.
    return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(n)
                                                                                      : 0;
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return 0;
}

// White_Space stripped at both ends; ill-formed bytes count as text.
std::string_view strip_white(std::string_view text) {
  std::size_t start = 0;
  std::size_t length = 1;
  while (start < text.size()) {
    const auto c = agent_detail::decode_utf8_at(text, start, length);
    if (!c || !is_unicode_white_space(*c)) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Back up over at most three continuation bytes to where the last character starts. U+3000 is
    // E3 80 80, so first moves from the last byte to E3 and the decoder gives length 3.
    std::size_t first = end - 1;
    while (first > start && end - first < 4 && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) --first;
    const auto c = agent_detail::decode_utf8_at(text, first, length);
    // The character must reach exactly to end. With "a", a space and a stray 80 byte, first lands
    // on the space, whose length 1 stops short of end, so the stray byte stays as text.
    if (!c || !is_unicode_white_space(*c) || first + length != end) break;
    end = first;
  }
  return text.substr(start, end - start);
}

std::string render_list_dir(const json& result) {
  // The heading and the empty case rest on the reported count, not on the length of the entries
  // array.
  const std::uint64_t count = unsigned_field(result, "count");
  if (count == 0) return "Directory is empty.";
  std::string lines;
  if (const json* entries = field(result, "entries"); entries && entries->is_array()) {
    bool first = true;
    for (const auto& entry : *entries) {
      if (!first) lines += '\n';
      first = false;
      const bool is_dir = entry.is_object() && entry.contains("is_dir") && entry["is_dir"].is_boolean() &&
                          entry["is_dir"].get<bool>();
      const std::string name = text_field(entry, "name").value_or("?");
      lines += is_dir ? fmt::format("  [DIR]  {}", name) : fmt::format("         {}", name);
    }
  }
  return fmt::format("{} items:\n{}", count, lines);
}

std::string render_run_command(const json& result) {
  std::string out = fmt::format("Exit code: {}", signed_field(result, "exit_code"));
  // Named strings are needed here: strip_white returns a view into them.
  const std::string stdout_text = text_field(result, "stdout").value_or("");
  const std::string stderr_text = text_field(result, "stderr").value_or("");
  if (const auto text = strip_white(stdout_text); !text.empty()) out += fmt::format("\n{}", text);
  if (const auto text = strip_white(stderr_text); !text.empty()) out += fmt::format("\nstderr: {}", text);
  return out;
}

std::string render_text_result(const json& result) {
  const auto text = text_field(result, "text");
  if (!text) return "(empty)";
  if (text->empty()) return "(clipboard is empty)";
  return *text;
}

}  // namespace

std::string render_tool_result(std::string_view tool, const json& result) {
  // Comes before the tool's name is looked at, so a result with a string under this key reads as a
  // failure whichever tool ran.
  if (const auto error = text_field(result, "error")) return fmt::format("Error: {}", *error);

  if (tool == "read_file") return text_field(result, "content").value_or("(empty file)");
  if (tool == "list_dir") return render_list_dir(result);
  if (tool == "write_file") {
    return fmt::format("Written {} bytes to {}", unsigned_field(result, "written"),
                       text_field(result, "path").value_or("?"));
  }
  if (tool == "run_command") return render_run_command(result);
  if (tool == "read_clipboard" || tool == "get_selected_text") return render_text_result(result);
  if (tool == "copy_to_clipboard") {
    return fmt::format("Copied {} characters to clipboard.", unsigned_field(result, "copied"));
  }
  if (tool == "insert_at_cursor") return fmt::format("Inserted {} characters.", unsigned_field(result, "inserted"));
  if (tool == "type_text") return fmt::format("Inserted {} characters.", unsigned_field(result, "typed"));
  if (tool == "open_url") return fmt::format("Opened URL: {}", text_field(result, "opened").value_or("?"));
  if (tool == "take_screenshot") {
    const std::uint64_t width = unsigned_field(result, "width");
    // No usable width, so the sentence leaves the size out.
    if (width == 0) {
      return "Screenshot captured. Image attached \u2014 examine it and call click_at with the element's coordinates.";
    }
    return fmt::format(
        "Screenshot captured: {}\u00D7{} pixels. Image attached \u2014 examine it and call click_at with the "
        "element's coordinates.",
        width, unsigned_field(result, "height"));
  }
  return to_json_text(result);
}

}  // namespace nimbrel
