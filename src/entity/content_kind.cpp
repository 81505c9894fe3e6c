#include "entity/content_kind.h"

#include <algorithm>
#include <array>

#include "entity/entity_patterns.h"
#include "base/text.h"

namespace nimbrel {
namespace {

constexpr std::array<std::string_view, 9> kNames = {"text", "code",  "image", "chart",  "table",
                                                     "ui",   "url",   "mixed", "unknown"};

// Lines are cut at line feeds; a CR before the LF and a final LF do not
// change whether a line holds a bar, so counting segments is enough.
bool has_bar_in_two_lines(std::string_view text) {
  if (text.find('|') == std::string_view::npos) return false;
  int lines_with_bar = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (text.substr(start, end - start).find('|') != std::string_view::npos) {
      if (++lines_with_bar >= 2) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string_view content_type_name(ContentType type) {
  const auto index = static_cast<std::size_t>(type);
  return index < kNames.size() ? kNames[index] : kNames.back();
}

std::optional<ContentType> content_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<ContentType>(i);
  }
  return std::nullopt;
}

ContentType classify_content(std::string_view text) {
  if (trim(text).empty()) return ContentType::Unknown;
  if (find_entity_pattern(EntityPattern::Url, text)) return ContentType::Url;
  if (find_entity_pattern(EntityPattern::Code, text)) return ContentType::Code;
  if (has_bar_in_two_lines(text)) return ContentType::Table;
  return ContentType::Text;
}

}  // namespace nimbrel
