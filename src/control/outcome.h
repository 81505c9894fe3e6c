#pragma once
// The answer of one screen-tool call: text and image items in order,
// whether it reports a failure, and whether the action was carried out (a
// pause before acting answers with a fresh screenshot but does nothing). The server sends it as {content, isError};
// the built-in driver turns it into message parts.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel {

struct OutcomeItem {
  enum class Kind { text, image };
  Kind kind = Kind::text;
  std::string text;  // text items
  std::string data;  // image items: base64 JPEG
  bool operator==(const OutcomeItem&) const = default;
};

struct ActionOutcome {
  std::vector<OutcomeItem> content;
  bool is_error = false;
  bool executed = true;

  static ActionOutcome error(std::string text) {
    return ActionOutcome{{OutcomeItem{OutcomeItem::Kind::text, std::move(text), {}}}, true};
  }
};

// {"content": [{"type":"text","text"} | {"type":"image","data","mimeType":"image/jpeg"}], "isError"}.
inline nlohmann::json action_outcome_json(const ActionOutcome& outcome) {
  nlohmann::json content = nlohmann::json::array();
  for (const auto& item : outcome.content) {
    if (item.kind == OutcomeItem::Kind::text) {
      content.push_back({{"type", "text"}, {"text", item.text}});
    } else {
      content.push_back({{"type", "image"}, {"data", item.data}, {"mimeType", "image/jpeg"}});
    }
  }
  return {{"content", std::move(content)}, {"isError", outcome.is_error}};
}

}  // namespace nimbrel
