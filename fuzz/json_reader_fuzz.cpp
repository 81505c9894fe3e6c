// The strict JSON reader: whatever it accepts converts to nlohmann and back,
// and a valid UTF-8 text written out again reads as the same value. The
// canonical text made without a tree fails exactly where the tree fails and
// otherwise is the writer's text of the tree, compact and re-indented.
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
  if (canonical->compact() != nimbrel::to_json_text(value)) std::abort();
  std::string pretty;
  canonical->append_pretty(pretty, 0);
  if (pretty != nimbrel::to_json_text(value, true)) std::abort();
  (void)nimbrel::to_nlohmann_ordered(*tree);
  if (nimbrel::to_nlohmann(nimbrel::from_nlohmann(value)) != value) std::abort();
  if (!nimbrel::utf8_valid(text)) return 0;
  auto again = nimbrel::parse_json(value.dump());
  if (!again || nimbrel::to_nlohmann(*again) != value) std::abort();
  return 0;
}
