/*
 * Runs the entity searches on PCRE2. find_entity_pattern maps the enum value to a per-pattern
 * static, whose first use compiles the source from entity_pattern_source. Each search then creates
 * its own match data and returns a view into the caller's text, which must stay alive as long as
 * that view is used.
 */
#include "entity/entity_patterns.h"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>

#include "base/log.h"

namespace nimbrel {
namespace {

// These deleters let unique_ptr release PCRE2 objects through the library's own functions on every
// return path, including the early ones in find().
struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// One compiled pattern. Immutable after construction; JIT-compiled when the
// library supports it (the interpreter is used otherwise).
class CompiledPattern {
 public:
  explicit CompiledPattern(std::string_view source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The length is passed explicitly, so the source needs no terminator. PCRE2_UTF is required by
    // the price pattern: without it, 8-bit PCRE2 rejects code points above 0xFF such as \x{20AC}.
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                              nullptr));
    // A failed compile leaves code_ null, and find() then reports no match. As the object is a
    // static, the compile is not tried again and the message is logged once.
    if (!code_) {
      std::array<PCRE2_UCHAR, 256> message{};
      pcre2_get_error_message(error, message.data(), message.size());
      log_line("entity", "pattern failed to compile at {}: {}", offset,
               reinterpret_cast<const char*>(message.data()));
      return;
    }
    // The result can be ignored, because pcre2_match falls back to the interpreter when there is
    // no JIT code.
    pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
  }

  std::optional<std::string_view> find(std::string_view text) const {
    if (!code_) return std::nullopt;
    std::unique_ptr<pcre2_match_data, MatchDataFree> data(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    if (!data) return std::nullopt;
    // An empty view may carry a null pointer, which the matcher refuses.
    const char* subject = text.data() != nullptr ? text.data() : "";
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject), text.size(), 0,
                               0, data.get(), nullptr);
    // Negative codes cover both "no match" and matching errors such as an exceeded limit; callers
    // see the same empty result for each.
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    // The first offset pair bounds the whole match, end exclusive. For the price pattern in "cost
    // $5 now" it is 5 and 7, which gives "$5".
    return text.substr(ovector[0], ovector[1] - ovector[0]);
  }

 private:
  std::unique_ptr<pcre2_code, CodeFree> code_;
};

// Each pattern has its own cell so that it is compiled only when first needed;
// function-local statics give the once-only, race-free initialisation.
template <EntityPattern P>
const CompiledPattern& compiled() {
  static const CompiledPattern pattern(entity_pattern_source(P));
  return pattern;
}

}  // namespace

std::string_view entity_pattern_source(EntityPattern pattern) {
  switch (pattern) {
    case EntityPattern::Url: return URL_PATTERN;
    case EntityPattern::Email: return EMAIL_PATTERN;
    case EntityPattern::Date: return DATE_PATTERN;
    case EntityPattern::FilePath: return FILE_PATH_PATTERN;
    case EntityPattern::Price: return PRICE_PATTERN;
    case EntityPattern::Code: return CODE_PATTERN;
  }
  return {};
}

std::optional<std::string_view> find_entity_pattern(EntityPattern pattern, std::string_view text) {
  switch (pattern) {
    case EntityPattern::Url: return compiled<EntityPattern::Url>().find(text);
    case EntityPattern::Email: return compiled<EntityPattern::Email>().find(text);
    case EntityPattern::Date: return compiled<EntityPattern::Date>().find(text);
    case EntityPattern::FilePath: return compiled<EntityPattern::FilePath>().find(text);
    case EntityPattern::Price: return compiled<EntityPattern::Price>().find(text);
    case EntityPattern::Code: return compiled<EntityPattern::Code>().find(text);
  }
  return std::nullopt;
}

}  // namespace nimbrel
