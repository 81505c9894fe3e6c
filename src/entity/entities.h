#pragma once
// The first entity of a selection (a web address, an e-mail address, a date,
// a file path or a price) with the desktop-tool actions offered for it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel {

struct EntityAction {
  std::string label;   // button text
  std::string tool;    // desktop tool that performs it
  nlohmann::json args; // the tool's arguments (an object)
  bool operator==(const EntityAction&) const = default;
};

struct DetectedEntity {
  std::string type;   // "url", "email", "date", "file_path" or "price"
  std::string value;  // exactly the matched part of the input, untrimmed
  std::vector<EntityAction> actions;
  bool operator==(const DetectedEntity&) const = default;
};

// Tries the url, email, date, file path and price patterns in that order; the
// first that matches decides, with its leftmost match. Nothing for blank text.
std::optional<DetectedEntity> detect_entities(std::string_view text);

// Key-sorted JSON objects: {"actions","type","value"} and {"args","label","tool"}.
nlohmann::json serialize_detected_entity(const DetectedEntity& entity);
nlohmann::json serialize_entity_action(const EntityAction& action);

}  // namespace nimbrel
