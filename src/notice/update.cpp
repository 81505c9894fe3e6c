/*
 * Turns feed text into an Update only if its version is higher than the running one.
 * parse_update_feed() strips byte-order marks, parses the JSON, reads the record and compares both
 * versions as number triples; failure at any of these steps gives nullopt. write_update() goes the
 * other way, from an Update to an Answer.
 */
#include "notice/update.h"

#include "base/json_reader.h"
#include "base/text.h"

namespace nimbrel {

Answer write_update(const Update& update) {
  Answer out = Answer::object();
  out["version"] = update.version;
  out["notes"] = update.notes;
  return out;
}

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  VersionTriple triple{};
  std::size_t index = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (index >= triple.size()) return std::nullopt;
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    // Catches a lone "+" as well as empty pieces, as in "1..2" or "2.1.".
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so value stays far below 64-bit overflow however long the piece
      // is.
      if (value > 4294967295ull) return std::nullopt;
    }
    triple[index++] = static_cast<std::uint32_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (index != triple.size()) return std::nullopt;
  return triple;
}

namespace {

Result<void> read_json(const JsonValue& value, Update& out) {
  RecordReader reader("Update");
  reader.field("version", out.version);
  reader.field("notes", out.notes, std::string());
  return reader.read(value);
}

}  // namespace

std::optional<Update> parse_update_feed(std::string_view text, std::string_view running) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto tree = parse_json(text);
  if (!tree) return std::nullopt;
  Update update;
  if (!read_json(*tree, update)) return std::nullopt;
  const auto offered = parse_version_triple(update.version);
  const auto current = parse_version_triple(running);
  // Arrays compare from the major number on, so 2.10.0 beats 2.9.0; an equal version is refused.
  if (!offered || !current || !(*offered > *current)) return std::nullopt;
  // Cut before returning, so the stored update and later comparisons see the same shortened notes.
  update.notes = std::string(take_chars(update.notes, kMaxNotesChars));
  return update;
}

}  // namespace nimbrel
