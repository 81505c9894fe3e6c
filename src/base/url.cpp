/*
 * Parses URL text into a Url and writes it back, following the state machine of the WHATWG URL
 * Standard, and encodes and decodes form data. parse_with prepares the text, then UrlParser::run
 * walks it byte by byte and fills the Url, handing the host text to parse_host, which picks IPv6,
 * IPv4, domain or opaque rules. Components are stored already percent-encoded, so the accessors
 * and href() only join them. The query and fragment setters encode their text directly, while
 * set_path reruns the state machine from its path state unless the path is opaque.
 */
#include "base/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "base/utf8.h"

namespace nimbrel {

namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return to_lower(static_cast<char>(c)) - 'a' + 10;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// A "file" URL is special yet has no default port, so it gets nullopt like an unknown scheme. The
// parser drops a port equal to this value, and port_or_known_default() supplies it again.
std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

// The percent-encode sets, each a superset of the one before it (except the
// fragment set, which branches off the C0 control set).
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// Tells whether a byte must be written as %XX. Control bytes, DEL and non-ASCII bytes are in each
// set. '%' itself joins only from Component on, so escapes already present in a path or query
// survive, while component encoding turns "%41" into "%2541".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::Component:
      return in_set(c, EncodeSet::Userinfo) || c == '$' || c == '%' || c == '&' || c == '+' ||
             c == ',';
    case EncodeSet::Form:
      return in_set(c, EncodeSet::Component) || c == '!' || c == '\'' || c == '(' || c == ')' ||
             c == '~';
  }
  return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) {
    out += fmt::format("%{:02X}", c);
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// The letter must stand alone as a segment: "C:/x" and "C|" pass, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

// The Path state leaves '%' as it is, so an escaped dot is still "%2e" or "%2E" when the finished
// segment is tested here.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_code_point(unsigned char c) {
  // A '%' left after decoding comes from an incomplete escape or from "%25", and a domain may hold
  // neither.
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- hosts ----------------------------------------------------------------

struct ParsedHost {
  std::string text;
  UrlHostKind kind;
};

// Reads the text between the brackets into eight 16-bit pieces and writes them back in one
// canonical form. `piece` is the next slot to fill. A "::" takes one slot itself, and `compress`
// remembers the slot after it; the remaining zeros are put in at the end, once the number of
// written pieces is known.
Result<ParsedHost> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t i = 0;
  auto at = [&](std::size_t k) -> int { return k < in.size() ? static_cast<unsigned char>(in[k]) : kEof; };
  const auto bad = [] { return fail("invalid IPv6 address"); };

  if (at(i) == ':') {
    if (at(i + 1) != ':') return bad();
    i += 2;
    ++piece;
    compress = piece;
  }
  while (at(i) != kEof) {
    if (piece == 8) return bad();
    if (at(i) == ':') {
      if (compress) return bad();
      ++i;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(i))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) return bad();
      // The digits just read as hex belong to a dotted decimal tail, so they are read again as
      // decimal. The tail fills two pieces, so at most six may be taken before it.
      i -= static_cast<std::size_t>(length);
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (at(i) != kEof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return bad();
          }
        }
        if (!is_digit(at(i))) return bad();
        while (is_digit(at(i))) {
          unsigned number = static_cast<unsigned>(at(i) - '0');
          if (!v4) {
            v4 = number;
          } else if (*v4 == 0) {
            // A digit after a leading zero is refused, so "01" fails here although
            // parse_ipv4_number would take it as octal.
            return bad();
          } else {
            v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) return bad();
          ++i;
        }
        // Two decimals share one piece: 192.168 gives 192 * 0x100 + 168 = 0xC0A8, and `piece`
        // moves on after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (at(i) == kEof) return bad();
    } else if (at(i) != kEof) {
      return bad();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after the "::" to the end, last one first, and leaves zeros in the gap.
    // "1::2" arrives with compress 2 and piece 3, so a single swap takes the 2 from slot 2 to slot
    // 7.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (address[k] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && address[k] == 0) ++k;
    if (k - start > best_len) {
      best = start;
      best_len = k - start;
    }
  }
  std::string out = "[";
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      // The piece before the run has already written its colon, so one more is enough unless the
      // run comes first: 1,0,0,0,0,0,0,2 gives "1:", then ":", then "2".
      out += k == 0 ? "::" : ":";
      k += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", address[k]);
    if (k != 7) out += ':';
  }
  out += ']';
  return ParsedHost{std::move(out), UrlHostKind::Ipv6};
}

// One dotted part of an IPv4 address: decimal, 0x-hex or 0-octal. Values are
// capped well above 2^32 so that overflow cannot wrap into a valid address.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // The capped value is at most 2^40, so value * radix + digit fits in 64 bits however long the
    // text is.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Gives at least one part, an empty one for empty text, so callers may use back() without a test.
// "a.b." gives "a", "b" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

// Decides whether parse_host hands the domain to parse_ipv4, which then fails on a bad address
// instead of falling back to a name. One trailing dot is ignored.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Catches digits that are no valid number: "08" is not octal, yet it has to reach parse_ipv4 and
  // be refused rather than be kept as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<ParsedHost> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  const auto bad = [] { return fail("invalid IPv4 address"); };
  if (parts.size() > 4) return bad();
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return bad();
    numbers.push_back(*n);
  }
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) {
    if (numbers[k] > 255) return bad();
  }
  const std::uint64_t last = numbers.back();
  // The last number fills all the bytes that the earlier ones leave. "127.1" has two numbers, so
  // the last may go up to 2^24 - 1, and 1 + (127 << 24) prints as 127.0.0.1.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return bad();
  std::uint64_t ipv4 = last;
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) ipv4 += numbers[k] << (8 * (3 - k));
  return ParsedHost{fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF,
                                (ipv4 >> 8) & 0xFF, ipv4 & 0xFF),
                    UrlHostKind::Ipv4};
}

struct IdnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// UTS #46 ToASCII with the options browsers use: non-transitional, bidi and
// joiner checks on, STD3 rules, hyphen placement and DNS lengths not enforced.
Result<std::string> domain_to_ascii(std::string_view domain) {
  // A plain ASCII name needs only lower-casing and skips ICU. A label that starts with "xn--"
  // after lower-casing still goes through it, because its Punycode has to be checked.
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string lower(domain);
    std::transform(lower.begin(), lower.end(), lower.begin(), to_lower);
    bool punycode = false;
    for (auto label : split_dots(lower)) punycode = punycode || label.starts_with("xn--");
    if (!punycode) return lower;
  }
  const auto bad = [] { return fail("invalid international domain name"); };
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, IdnaCloser> idna(uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
          UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status));
  if (U_FAILURE(status)) return bad();
  std::string out(domain.size() * 4 + 64, '\0');
  // The first buffer size is an estimate. On overflow ICU reports the length it needs and the
  // second attempt uses that. status is reset each time, since ICU functions return at once when
  // they are entered with an error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                            out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return bad();
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports faults of the name in info.errors and not in status, so a name could pass
    // unchecked if only status were tested.
    if ((info.errors & ~kIgnored) != 0) return bad();
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return bad();
}

// Brackets mean IPv6 for any scheme. Otherwise `is_opaque`, which run() sets for schemes that are
// not special, keeps the host from being decoded, mapped or read as an IPv4 address.
Result<ParsedHost> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    for (char c : input) {
      if (forbidden_host_code_point(static_cast<unsigned char>(c))) return fail("invalid domain character");
    }
    return ParsedHost{encode(input, EncodeSet::C0), input.empty() ? UrlHostKind::Empty : UrlHostKind::Opaque};
  }
  // Decoding comes before the domain mapping and the character check after it, so that "%2F", or a
  // character that maps to a forbidden one, is caught in its final form.
  std::string domain = utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  if (ascii->empty()) return fail("empty host");
  for (char c : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return fail("invalid domain character");
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ParsedHost{std::move(*ascii), UrlHostKind::Domain};
}

}  // namespace

// ---- the parser state machine ---------------------------------------------

enum class UrlState {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
  Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// Holds no data of its own: both functions work directly on the fields of the Url passed in, which
// may be partly filled when run() returns an error.
class UrlParser {
 public:
  // Runs the basic parser over `text` (already stripped of tabs and newlines)
  // into `url`, from `start`; `override_state` limits it to one component.
  static std::optional<std::string> run(std::string_view text, const Url* base, Url& url, UrlState start,
                                        bool override_state);

 private:
  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0])) {
      return;
    }
    if (!url.path_.empty()) url.path_.pop_back();
  }
};

// Returns the error text, or nullopt on success. Each pass handles one byte in one state. A state
// that leaves the byte to the next state steps i back, so that the loop's ++i returns to the same
// byte; the end of the text, seen as kEof, is handed on in the same way.
std::optional<std::string> UrlParser::run(std::string_view in, const Url* base, Url& url, UrlState start,
                                          bool override_state) {
  UrlState state = start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  auto at = [&](std::ptrdiff_t k) -> int {
    return (k >= 0 && k < n) ? static_cast<unsigned char>(in[static_cast<std::size_t>(k)]) : kEof;
  };
  auto rest = [&](std::ptrdiff_t k) { return k + 1 < n ? in.substr(static_cast<std::size_t>(k + 1)) : std::string_view{}; };
  auto from = [&](std::ptrdiff_t k) { return k < n ? in.substr(static_cast<std::size_t>(k)) : std::string_view{}; };

  for (std::ptrdiff_t i = 0;; ++i) {
    const int c = at(i);
    // Taken afresh on each pass because states change url.scheme_. Within the pass that changes
    // it, this still describes the old scheme.
    const bool special = special_scheme(url.scheme_);
    switch (state) {
      case UrlState::SchemeStart:
        if (is_alpha(c)) {
          buffer += to_lower(static_cast<char>(c));
          state = UrlState::Scheme;
        } else {
          state = UrlState::NoScheme;
          --i;
        }
        break;

      case UrlState::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          if (url.scheme_ == "file") {
            state = UrlState::File;
          } else if (special_scheme(url.scheme_) && base && base->scheme_ == url.scheme_) {
            state = UrlState::SpecialRelativeOrAuthority;
          } else if (special_scheme(url.scheme_)) {
            state = UrlState::SpecialAuthoritySlashes;
          } else if (rest(i).starts_with('/')) {
            state = UrlState::PathOrAuthority;
            ++i;
          } else {
            url.opaque_path_ = true;
            url.opaque_.clear();
            state = UrlState::OpaquePath;
          }
        } else {
          buffer.clear();
          state = UrlState::NoScheme;
          // The text turned out to have no scheme, so it is read again from the first byte: the
          // loop's ++i makes this 0.
          i = -1;
        }
        break;

      case UrlState::NoScheme:
        if (!base) return "relative URL without a base";
        // Only a fragment can be resolved against an opaque path such as "mailto:a@b", which has
        // no segments to replace or add to.
        if (base->opaque_path_ && c != '#') return "relative URL with a cannot-be-a-base base";
        if (base->opaque_path_) {
          url.scheme_ = base->scheme_;
          url.opaque_path_ = true;
          url.opaque_ = base->opaque_;
          url.query_ = base->query_;
          url.fragment_ = "";
          state = UrlState::Fragment;
        } else if (base->scheme_ != "file") {
          state = UrlState::Relative;
          --i;
        } else {
          state = UrlState::File;
          --i;
        }
        break;

      case UrlState::SpecialRelativeOrAuthority:
        if (c == '/' && rest(i).starts_with('/')) {
          state = UrlState::SpecialAuthorityIgnoreSlashes;
          ++i;
        } else {
          state = UrlState::Relative;
          --i;
        }
        break;

      case UrlState::PathOrAuthority:
        if (c == '/') {
          state = UrlState::Authority;
        } else {
          state = UrlState::Path;
          --i;
        }
        break;

      case UrlState::Relative:
        // base is not null here, as both states that lead here are left for this one only when
        // there is a base. The scheme is copied first and tested anew below, since `special` was
        // computed before the copy.
        url.scheme_ = base->scheme_;
        if (c == '/' || (special_scheme(url.scheme_) && c == '\\')) {
          state = UrlState::RelativeSlash;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.host_kind_ = base->host_kind_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = UrlState::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = UrlState::Fragment;
          } else if (c != kEof) {
            // A new path replaces the last segment and the query of the base: "c" against "/a/b?q"
            // gives "/a/c". Empty input does not come through here and keeps both.
            url.query_.reset();
            shorten_path(url);
            state = UrlState::Path;
            --i;
          }
        }
        break;

      case UrlState::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = UrlState::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = UrlState::Authority;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.host_kind_ = base->host_kind_;
          url.port_ = base->port_;
          state = UrlState::Path;
          --i;
        }
        break;

      case UrlState::SpecialAuthoritySlashes:
        if (c == '/' && rest(i).starts_with('/')) {
          ++i;
        } else {
          --i;
        }
        state = UrlState::SpecialAuthorityIgnoreSlashes;
        break;

      case UrlState::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = UrlState::Authority;
          --i;
        }
        break;

      case UrlState::Authority:
        if (c == '@') {
          // The earlier '@' turns out to be part of the user information: "a@b@h" gives the user
          // name "a%40b". The Userinfo set leaves '%' alone, so the added escape is not encoded
          // twice.
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ':' separates the name from the password; later ones are encoded as
            // %3A. The flag outlives this loop, so text before a further '@' continues the
            // password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password_ : url.username_, static_cast<unsigned char>(b),
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return "empty host";
          // The buffer holds the bytes since the last '@', or since the authority began. Going
          // back over them and one more lets ++i land on the first, and Host reads them again: at
          // the '/' of "host/", i goes back 5, to just before the 'h'.
          i -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = UrlState::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case UrlState::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return "empty host";
          auto host = parse_host(buffer, !special);
          if (!host) return host.error();
          url.host_ = std::move(host->text);
          url.host_kind_ = host->kind;
          buffer.clear();
          state = UrlState::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --i;
          if (special && buffer.empty()) return "empty host";
          auto host = parse_host(buffer, !special);
          if (!host) return host.error();
          url.host_ = std::move(host->text);
          url.host_kind_ = host->kind;
          buffer.clear();
          state = UrlState::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case UrlState::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so port never exceeds 655359 and cannot wrap, however
              // many digits follow. Leading zeros are accepted.
              if (port > 65535) return "invalid port number";
            }
            if (default_port(url.scheme_) == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = UrlState::PathStart;
          --i;
        } else {
          return "invalid port number";
        }
        break;

      case UrlState::File:
        url.scheme_ = "file";
        url.host_ = "";
        url.host_kind_ = UrlHostKind::Empty;
        if (c == '/' || c == '\\') {
          state = UrlState::FileSlash;
        } else if (base && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.host_kind_ = base->host_kind_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = UrlState::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = UrlState::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            // A drive letter starts a path of its own: "D|/x" against a file base drops the whole
            // base path, while "x" replaces only its last segment.
            if (!starts_with_windows_drive_letter(from(i))) {
              shorten_path(url);
            } else {
              url.path_.clear();
            }
            state = UrlState::Path;
            --i;
          }
        } else {
          state = UrlState::Path;
          --i;
        }
        break;

      case UrlState::FileSlash:
        if (c == '/' || c == '\\') {
          state = UrlState::FileHost;
        } else {
          if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            url.host_kind_ = base->host_kind_;
            if (!starts_with_windows_drive_letter(from(i)) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_[0])) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = UrlState::Path;
          --i;
        }
        break;

      case UrlState::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --i;
          if (!override_state && is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first segment.
            state = UrlState::Path;
          } else if (buffer.empty()) {
            url.host_ = "";
            url.host_kind_ = UrlHostKind::Empty;
            state = UrlState::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return host.error();
            if (host->text == "localhost") {
              host->text.clear();
              host->kind = UrlHostKind::Empty;
            }
            url.host_ = std::move(host->text);
            url.host_kind_ = host->kind;
            buffer.clear();
            state = UrlState::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case UrlState::PathStart:
        if (special) {
          state = UrlState::Path;
          if (c != '/' && c != '\\') --i;
        } else if (!override_state && c == '?') {
          url.query_ = "";
          state = UrlState::Query;
        } else if (!override_state && c == '#') {
          url.fragment_ = "";
          state = UrlState::Fragment;
        } else if (c != kEof) {
          state = UrlState::Path;
          if (c != '/') --i;
        } else if (override_state && !url.host_) {
          url.path_.emplace_back();
        }
        break;

      case UrlState::Path:
        // Under override_state '?' and '#' are ordinary path bytes, and the Path set encodes them,
        // so set_path("a?b") gives "/a%3Fb".
        if (c == kEof || c == '/' || (special && c == '\\') || (!override_state && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // A dot segment at the very end leaves an empty segment behind, which keeps the
            // trailing slash: "/a/b/.." becomes "/a/". When a slash follows, the next segment is
            // stored by its own pass instead.
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path_.emplace_back();
          } else {
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path_.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = "";
            state = UrlState::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = UrlState::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case UrlState::OpaquePath:
        if (c == '?') {
          url.query_ = "";
          state = UrlState::Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = UrlState::Fragment;
        } else if (c != kEof) {
          append_encoded(url.opaque_, static_cast<unsigned char>(c), EncodeSet::C0);
        }
        break;

      case UrlState::Query:
        // The query is collected raw and encoded once it ends, with an apostrophe becoming %27 for
        // special schemes only. Each state that leads here first sets query_ to "", because the
        // append needs a value to work on; fragment_ is prepared likewise.
        if ((!override_state && c == '#') || c == kEof) {
          *url.query_ += encode(buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = "";
            state = UrlState::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case UrlState::Fragment:
        if (c != kEof) append_encoded(*url.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // Tested after the switch, so that the pass for the end of the text runs too. A state that
    // stepped back from the end is below n here, and the next state gets its own pass.
    if (i >= n) break;
  }
  return std::nullopt;
}

namespace {

bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string without_tabs_and_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

Result<Url> parse_with(std::string_view input, const Url* base) {
  std::string text = utf8_valid(input) ? std::string(input) : utf8_lossy(input);
  std::string_view trimmed = text;
  while (!trimmed.empty() && c0_or_space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && c0_or_space(trimmed.back())) trimmed.remove_suffix(1);
  const std::string clean = without_tabs_and_newlines(trimmed);
  Url url;
  if (auto error = UrlParser::run(clean, base, url, UrlState::SchemeStart, false)) return fail(*error);
  return url;
}

}  // namespace

Result<Url> parse_url(std::string_view input) { return parse_with(input, nullptr); }

Result<Url> parse_url(std::string_view input, const Url& base) { return parse_with(input, &base); }

// ---- accessors and serialisation -------------------------------------------

bool Url::is_special() const { return special_scheme(scheme_); }

std::optional<std::string_view> Url::host_str() const {
  if (!host_) return std::nullopt;
  return std::string_view(*host_);
}

std::string Url::host() const {
  if (!host_) return "";
  if (!port_) return *host_;
  return fmt::format("{}:{}", *host_, *port_);
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  return port_ ? port_ : default_port(scheme_);
}

std::string Url::path() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : ""; }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : ""; }

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "sc:/.//p" from reading back as a host.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse_url(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    return scheme_ + "://" + host();
  }
  return "null";
}

FormPairs Url::query_pairs() const { return query_ ? form_urldecode(*query_) : FormPairs{}; }

void Url::set_path(std::string_view path) {
  const std::string clean = without_tabs_and_newlines(path);
  if (opaque_path_) {
    opaque_ = encode(clean, EncodeSet::C0);
    return;
  }
  path_.clear();
  // The path was emptied first because the Path state appends segments. The result is ignored
  // since PathStart and Path, the only states reached under override_state, return no error.
  UrlParser::run(clean, nullptr, *this, UrlState::PathStart, true);
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    return;
  }
  query_ = encode(without_tabs_and_newlines(*query), is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    return;
  }
  fragment_ = encode(without_tabs_and_newlines(*fragment), EncodeSet::Fragment);
}

void Url::append_query_pairs(std::span<const std::pair<std::string, std::string>> pairs) {
  // Even an empty list leaves a query that is present but empty, so href() then shows a '?' while
  // search() gives "".
  if (!query_) query_.emplace();
  if (pairs.empty()) return;
  if (!query_->empty()) *query_ += '&';
  *query_ += form_urlencode(pairs);
}

// ---- form encoding ----------------------------------------------------------

std::string form_urlencode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A space becomes '+', while a real '+' is in the Form set and becomes %2B, so form_urldecode
    // can tell the two apart.
    if (c == ' ') {
      out += '+';
    } else {
      append_encoded(out, static_cast<unsigned char>(c), EncodeSet::Form);
    }
  }
  return out;
}

std::string form_urlencode(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode_component(name);
    out += '=';
    out += form_urlencode_component(value);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    // An escape needs two hex digits after the '%', and k + 2 must still be a valid index.
    // Otherwise the '%' is copied as it is, so "100%" and "%zz" come back unchanged.
    if (text[k] == '%' && k + 2 < text.size() && is_hex(text[k + 1]) && is_hex(text[k + 2])) {
      out += static_cast<char>(hex_value(text[k + 1]) * 16 + hex_value(text[k + 2]));
      k += 2;
    } else {
      out += text[k];
    }
  }
  return out;
}

FormPairs form_urldecode(std::string_view text) {
  FormPairs pairs;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    // Done before the percent decoding, or the '+' that "%2B" stands for would turn into a space
    // as well.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return utf8_lossy(percent_decode(plus));
  };
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Splits at the first '=' only: "k=a=b" gives "k" and "a=b", and "k" alone gets an empty
    // value.
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

}  // namespace nimbrel
