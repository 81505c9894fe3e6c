#pragma once
// The one reading of an HTTP request's header line shared by every loopback
// server: the name is what comes before the first colon, the value what
// follows it without the blanks around it. A name with a blank in it (as in
// "Host : x", or a line folded onto the one before) is no field name at all:
// peers disagree on what such a line means, so the request is refused with
// 400 rather than read one way here and another way elsewhere. So is a name
// with a character no field name has, a line with a control character (NUL,
// a bare CR, ...) in it, and a second Content-Length or Transfer-Encoding.
#include <string_view>

namespace nimbrel {

struct HeaderLine {
  enum class Kind {
    field,         // name and value below
    no_colon,      // nothing before a colon, or no colon at all
    blank_in_name  // no field line at all (a blank or other stray character in
                   // the name, a control character, a repeated framing
                   // header): answered 400
  };
  Kind kind = Kind::no_colon;
  std::string_view name;   // as sent
  std::string_view value;  // without surrounding spaces, tabs and a trailing CR
};

// `line` is one header line, with or without its CR LF.
HeaderLine split_header_line(std::string_view line);

// The header lines of one head, read in order: each as `split_header_line`
// reads it, and a second Content-Length or Transfer-Encoding refused too.
class HeaderReader {
 public:
  HeaderLine next(std::string_view line);

 private:
  bool length_seen_ = false;
  bool coding_seen_ = false;
};

// Whether any header line of `head` (the request line first, lines ending in
// LF; an unfinished last line is not looked at) is no field line to
// `HeaderReader`: refused by it, or without a name and a colon.
bool head_has_blank_in_name(std::string_view head);

// The whole reply to a request refused for its head: "400 Bad Request", no
// body, the connection closed.
inline constexpr std::string_view kBadHeadResponse =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

}  // namespace nimbrel
