#pragma once
// Ready-made prompts offered as chips, chosen by the content kind alone.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "entity/content_kind.h"

namespace nimbrel {

struct QuickAction {
  std::string label;   // chip text
  std::string prompt;  // submitted as the question
  bool operator==(const QuickAction&) const = default;
};

// Two to four actions, in display order.
std::vector<QuickAction> quick_actions_for(ContentType type);

// Key-sorted JSON object {"label","prompt"}.
nlohmann::json serialize_quick_action(const QuickAction& action);

}  // namespace nimbrel
