// The strict JSON reader: whatever it accepts converts to nlohmann and back,
// and a valid UTF-8 text written out again reads as the same value. The
// canonical text made without a tree fails exactly where the tree fails;
// otherwise it is never longer than the text, holds the tree's value, is made
// again unchanged from its own text (compact or re-indented), and from the
// writer's text of the tree it is that text.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = nimbrel::parse_json(text);
  auto canonical = nimbrel::canonical_json_text(text);
  if (canonical.has_value() != tree.has_value()) std::abort();
  if (!tree) {
    if (canonical.error() != tree.error()) std::abort();
    return 0;
  }
  (void)nimbrel::read_as<std::vector<std::string>>(*tree);
  (void)nimbrel::read_as<std::map<std::string, std::int32_t>>(*tree);
  (void)nimbrel::read_as<std::optional<std::vector<std::uint8_t>>>(*tree);
  const nlohmann::json value = nimbrel::to_nlohmann(*tree);
  const std::string written = nimbrel::to_json_text(value);
  const std::string_view compact = canonical->compact();
  if (compact.size() > text.size() || !(*canonical == value)) std::abort();
  auto reread = nimbrel::parse_json(compact);
  if (!reread || nimbrel::to_json_text(nimbrel::to_nlohmann(*reread)) != written) std::abort();
  auto again = nimbrel::canonical_json_text(compact);
  if (!again || again->compact() != compact) std::abort();
  std::string pretty;
  canonical->append_pretty(pretty, 0);
  auto from_pretty = nimbrel::canonical_json_text(pretty);
  if (!from_pretty || from_pretty->compact() != compact) std::abort();
  auto from_writer = nimbrel::canonical_json_text(written);
  if (!from_writer || from_writer->compact() != written) std::abort();
  (void)nimbrel::to_nlohmann_ordered(*tree);
  if (nimbrel::to_nlohmann(nimbrel::from_nlohmann(value)) != value) std::abort();
  if (!nimbrel::utf8_valid(text)) return 0;
  auto dumped = nimbrel::parse_json(value.dump());
  if (!dumped || nimbrel::to_nlohmann(*dumped) != value) std::abort();
  return 0;
}
