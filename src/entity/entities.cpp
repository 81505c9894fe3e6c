/*
 * Finds one entity in a text and attaches the actions that suit its type. detect_entities walks
 * kOrder, takes the first pattern that matches and lets actions_for build the buttons from the
 * matched value. The serializers turn the result into JSON, keeping the actions in their display
 * order.
 */
#include "entity/entities.h"

#include <array>

#include "entity/entity_patterns.h"
#include "base/text.h"

namespace nimbrel {
namespace {

EntityAction copy_action(const std::string& value) {
  return {"Copy", "copy_to_clipboard", {{"text", value}}};
}

std::vector<EntityAction> actions_for(std::string_view type, const std::string& value) {
  if (type == "url") {
    return {{"Open", "open_url", {{"url", value}}}, copy_action(value)};
  }
  if (type == "file_path") {
    return {{"Read", "read_file", {{"path", value}}},
            {"Copy path", "copy_to_clipboard", {{"text", value}}}};
  }
  // E-mail addresses, dates and prices end here, with copying as their only action.
  return {copy_action(value)};
}

struct Candidate {
  EntityPattern pattern;
  std::string_view type;
};

// The order is the priority, not the position in the text: a date followed by a web address gives
// the web address. Each type string must match what actions_for compares with.
constexpr std::array<Candidate, 5> kOrder = {{
    {EntityPattern::Url, "url"},
    {EntityPattern::Email, "email"},
    {EntityPattern::Date, "date"},
    {EntityPattern::FilePath, "file_path"},
    {EntityPattern::Price, "price"},
}};

}  // namespace

std::optional<DetectedEntity> detect_entities(std::string_view text) {
  if (trim(text).empty()) return std::nullopt;
  for (const auto& candidate : kOrder) {
    if (const auto match = find_entity_pattern(candidate.pattern, text)) {
      // The match is a view into `text`, so it is copied here and the entity can outlive the
      // input.
      DetectedEntity entity{std::string(candidate.type), std::string(*match), {}};
      entity.actions = actions_for(candidate.type, entity.value);
      return entity;
    }
  }
  return std::nullopt;
}

nlohmann::json serialize_entity_action(const EntityAction& action) {
  nlohmann::json out = nlohmann::json::object();
  out["label"] = action.label;
  out["tool"] = action.tool;
  out["args"] = action.args;
  return out;
}

nlohmann::json serialize_detected_entity(const DetectedEntity& entity) {
  nlohmann::json actions = nlohmann::json::array();
  for (const auto& action : entity.actions) actions.push_back(serialize_entity_action(action));
  // nlohmann::json objects sort their keys, so the order of these assignments does not affect the
  // output.
  nlohmann::json out = nlohmann::json::object();
  out["type"] = entity.type;
  out["value"] = entity.value;
  out["actions"] = std::move(actions);
  return out;
}

}  // namespace nimbrel
