/*
 * Turns an agent's permission request into a question on the control hub, with the call's
 * arguments laid out as readable detail text.
 */
#include "control/agent_questions.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace nimbrel {

using nlohmann::json;

bool ask_control_permission(ControlHub& hub, const ApprovalRequest& request, std::stop_token token) {
  // One "key: value" line per member, keys ascending (the object is sorted).
  std::string detail;
  // Arguments that are not an object leave the detail empty.
  if (request.args.is_object()) {
    for (const auto& [key, value] : request.args.items()) {
      if (!detail.empty()) detail += '\n';
      detail += key;
      detail += ": ";
      // Strings appear without quotes, other values as compact JSON, as in "count: 2". Invalid
      // UTF-8 in a dumped value is replaced instead of throwing.
      detail += value.is_string() ? value.get<std::string>()
                                  : value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
  return ask_and_wait(hub, request.description, detail, std::move(token));
}

PermissionAsker control_permission_asker(std::shared_ptr<ControlHub> hub) {
  // The closure shares ownership, so the hub lives as long as the asker.
  return [hub = std::move(hub)](ApprovalRequest request, std::stop_token token) {
    return ask_control_permission(*hub, request, std::move(token));
  };
}

}  // namespace nimbrel
