/*
 * Maps a content kind to a fixed list of chips and turns one chip into JSON. The selected text
 * plays no part, so equal kinds give equal lists. Kinds without a list of their own leave the
 * switch and share the general one at the end.
 */
#include "entity/quick_actions.h"

namespace nimbrel {

std::vector<QuickAction> quick_actions_for(ContentType type) {
  switch (type) {
    case ContentType::Text:
      return {{"Summarize", "Summarize the selected text concisely."},
              {"Explain", "Explain the selected text in simple terms."},
              {"Translate", "Translate the selected text to English."},
              {"Simplify", "Rewrite the selected text in simpler language."}};
    case ContentType::Code:
      return {{"Explain", "Explain what this code does step by step."},
              {"Fix bugs", "Find and fix any bugs in this code."},
              {"Add comments", "Add clear comments to this code."},
              {"Convert", "Convert this code to Python."}};
    // classify_content never returns these two kinds; they can come from a name, as with
    // content_type_from_name("chart").
    case ContentType::Image:
    case ContentType::Chart:
      return {{"Describe", "Describe what you see in this image."},
              {"Extract text", "Extract any text visible in this image."}};
    case ContentType::Table:
      return {{"Summarize", "Summarize the data in this table."},
              {"Export as list", "Convert this table to a bullet list."},
              {"Find patterns", "Identify patterns or trends in this table."}};
    case ContentType::Url:
      // Unlike the "Open" of an EntityAction, which names a tool and its arguments, this one
      // carries only a prompt.
      return {{"Open", "Open this URL in the browser."},
              {"Summarize page", "Summarize what this URL/page is about."},
              {"Copy", "Copy this URL to clipboard."}};
    // Listed one by one instead of under a default label, so compilers that check enum switches
    // can report a newly added kind.
    case ContentType::Ui:
    case ContentType::Mixed:
    case ContentType::Unknown:
      break;
  }
  // Worded without naming a kind of content, since it also serves Unknown, which includes blank
  // text.
  return {{"Explain", "Explain what you see."},
          {"Summarize", "Summarize this content."},
          {"Ask anything", "What would you like to know?"}};
}

nlohmann::json serialize_quick_action(const QuickAction& action) {
  nlohmann::json out = nlohmann::json::object();
  out["label"] = action.label;
  out["prompt"] = action.prompt;
  return out;
}

}  // namespace nimbrel
