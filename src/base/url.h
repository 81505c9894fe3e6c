#pragma once
// Web addresses parsed and serialised the way browsers do (WHATWG URL rules),
// plus application/x-www-form-urlencoded encoding and decoding of name/value pairs.
//
//   auto url = parse_url("HTTPS://Example.COM:443/a/../b?x=1#f");
//   url->href()        -> "https://example.com/b?x=1#f"
//   url->query_pairs() -> {{"x", "1"}}
//
// Parse errors are the short texts "relative URL without a base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid international domain name", "invalid domain character" and
// "relative URL with a cannot-be-a-base base".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace nimbrel {

// Ordered name/value pairs of a form body or a query.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

enum class UrlHostKind {
  None,    // no host at all ("mailto:a@b", "sc:/x")
  Empty,   // the empty host ("file:///x", "sc:///x")
  Domain,  // a domain of a special scheme, lower-cased and IDNA-encoded
  Ipv4,
  Ipv6,    // serialised in brackets, compressed
  Opaque,  // the host of a non-special scheme, percent-encoded as written
};

class Url {
 public:
  // The whole address, serialised.
  std::string href() const;

  std::string_view scheme() const { return scheme_; }  // lower case, no ':'
  std::string protocol() const { return scheme_ + ":"; }
  bool is_special() const;

  std::string_view username() const { return username_; }  // percent-encoded
  std::string_view password() const { return password_; }  // empty when none
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  UrlHostKind host_kind() const { return host_kind_; }
  // The serialised host (IPv6 in brackets); nothing when there is no host at all.
  std::optional<std::string_view> host_str() const;
  std::string hostname() const { return host_.value_or(""); }
  // hostname, then ":" and the port when one is set.
  std::string host() const;

  // The port when given and not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_known_default() const;

  // "/a/b" for hierarchical paths; the text after the scheme for opaque ones.
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_; }
  // Segments of a hierarchical path (empty for an opaque path).
  std::span<const std::string> path_segments() const { return path_; }

  // Without the leading '?' / '#'; nothing when absent (an empty one is "").
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  // "?query" / "#fragment", or "" when absent or empty.
  std::string search() const;
  std::string hash() const;

  // "scheme://host[:port]" for http(s), ws(s) and ftp (and blob: of those); else "null".
  std::string origin() const;

  // The query decoded as application/x-www-form-urlencoded; empty without a query.
  FormPairs query_pairs() const;

  // Replaces a hierarchical path, resolving dot segments and percent-encoding as
  // the parser does. An opaque path is replaced by the text, C0-encoded.
  void set_path(std::string_view path);
  // Replaces the query (percent-encoded as the parser does); nothing removes it.
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);
  // Appends form-encoded pairs after any query the address already has.
  void append_query_pairs(std::span<const std::pair<std::string, std::string>> pairs);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  UrlHostKind host_kind_ = UrlHostKind::None;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;             // the path when opaque_path_
  std::vector<std::string> path_;  // the segments otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses an absolute address.
Result<Url> parse_url(std::string_view input);
// Parses an address relative to `base` (an absolute one ignores the base).
Result<Url> parse_url(std::string_view input, const Url& base);

// application/x-www-form-urlencoded, as URLSearchParams serialises it: a space
// becomes '+', ASCII letters, digits and "*-._" stay, every other byte is %XX.
std::string form_urlencode_component(std::string_view text);
std::string form_urlencode(std::span<const std::pair<std::string, std::string>> pairs);
// The reverse: '&'-separated pairs (empty ones skipped), '+' as space, %XX decoded,
// ill-formed UTF-8 replaced by U+FFFD.
FormPairs form_urldecode(std::string_view text);

// %XX sequences decoded to bytes; a '%' not followed by two hex digits stays.
std::string percent_decode(std::string_view text);

}  // namespace nimbrel
