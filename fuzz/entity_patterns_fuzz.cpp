// The entity patterns over any selected text: each match lies inside the
// text, and the entity found and the content kind are always given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "entity/content_kind.h"
#include "entity/entities.h"
#include "entity/entity_patterns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using nimbrel::EntityPattern;
  for (EntityPattern pattern : {EntityPattern::Url, EntityPattern::Email, EntityPattern::Date,
                                EntityPattern::FilePath, EntityPattern::Price, EntityPattern::Code}) {
    auto match = nimbrel::find_entity_pattern(pattern, text);
    if (match && (match->data() < text.data() || match->data() + match->size() > text.data() + text.size())) {
      std::abort();
    }
  }
  if (auto entity = nimbrel::detect_entities(text)) (void)nimbrel::serialize_detected_entity(*entity);
  (void)nimbrel::classify_content(text);
  return 0;
}
