#include "base/json_text.h"

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace nimbrel {

namespace json_detail {
JsonText adopt_canonical(std::string canonical) {
  return JsonText(std::make_shared<const std::string>(std::move(canonical)));
}

std::size_t closing_quote(std::string_view text, std::size_t open) {
  std::size_t i = open + 1;
  for (; text[i] != '"'; ++i) {
    if (text[i] == '\\') ++i;
  }
  return i;
}
}  // namespace json_detail

JsonText::JsonText(const nlohmann::json& value) : text_(std::make_shared<const std::string>(to_json_text(value))) {}

// The compact text is re-indented token by token: strings are copied as they
// are, and only the structural characters outside them change the layout.
void JsonText::append_pretty(std::string& out, int depth) const { append_pretty_json_text(out, compact(), depth); }

void append_pretty_json_text(std::string& out, std::string_view text, int depth) {
  auto newline = [&out](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  std::size_t run = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        i = json_detail::closing_quote(text, i);
        break;
      case '[':
      case '{':
        if (text[i + 1] == ']' || text[i + 1] == '}') {  // an empty container stays "[]" or "{}"
          ++i;
          break;
        }
        out.append(text.substr(run, i + 1 - run));
        newline(++depth);
        run = i + 1;
        break;
      case ']':
      case '}':
        out.append(text.substr(run, i - run));
        newline(--depth);
        run = i;
        break;
      case ',':
        out.append(text.substr(run, i + 1 - run));
        newline(depth);
        run = i + 1;
        break;
      case ':':
        out.append(text.substr(run, i + 1 - run));
        out += ' ';
        run = i + 1;
        break;
      default:
        break;
    }
  }
  out.append(text.substr(run));
}

nlohmann::json JsonText::value() const {
  auto tree = parse_json(compact());
  return tree ? to_nlohmann(*tree) : nlohmann::json(nullptr);
}

bool JsonText::operator==(const nlohmann::json& value) const { return compact() == to_json_text(value); }

}  // namespace nimbrel
