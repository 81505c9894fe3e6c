#pragma once
// The compiled entity patterns: six regular expressions that classify a
// selection and find entities in it. Each is compiled on first use, exactly
// once per process even when threads race, and then shared read-only; every
// search allocates its own match data, so any thread may search at any time.
//
// Semantics the rules rely on: \d, \s and \b are Unicode-aware, (?i) ignores
// case, a search returns the leftmost match and alternatives at one position
// are tried left to right.
#include <cstddef>
#include <optional>
#include <string_view>

namespace nimbrel {

inline constexpr std::string_view URL_PATTERN =
    R"re((?i)https?://[^\s<>\x22\{\}\|\\\^\[\]]+)re";
inline constexpr std::string_view EMAIL_PATTERN =
    R"re([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})re";
inline constexpr std::string_view DATE_PATTERN =
    R"re(\b(\d{4}-\d{2}-\d{2}|\d{1,2}/\d{1,2}/\d{2,4}|(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]* \d{1,2},? \d{4})\b)re";
// The drive-letter branch admits backslashes inside the path, so that
// "C:\Users\bob\report.txt" is found whole rather than cut at "C:\Users".
inline constexpr std::string_view FILE_PATH_PATTERN =
    R"re((?:[A-Za-z]:\\[^\s<>\x22\{\}\|\^\[\]]+|/(?:[a-zA-Z0-9._\-]+/)+[a-zA-Z0-9._\-]*))re";
inline constexpr std::string_view PRICE_PATTERN =
    R"re([$\x{00A3}\x{20AC}\x{00A5}]\s*\d[\d,.]*|\d[\d,.]*\s*(?:USD|EUR|GBP|JPY))re";
inline constexpr std::string_view CODE_PATTERN =
    R"re((?:fn |def |class |import |#include|var |let |const |function |\bif\s*\())re";

enum class EntityPattern { Url, Email, Date, FilePath, Price, Code };

// The source text of one pattern, as compiled.
std::string_view entity_pattern_source(EntityPattern pattern);

// The leftmost match of the pattern in the text, as a view into `text`;
// nothing when it does not match. Ill-formed UTF-8 in the text never matches
// but does not stop matches elsewhere in it.
std::optional<std::string_view> find_entity_pattern(EntityPattern pattern, std::string_view text);

}  // namespace nimbrel
