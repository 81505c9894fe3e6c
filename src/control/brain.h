#pragma once
// The built-in model driver: carries out one control task with the managed
// model service, one request per turn, letting the model work the desktop
// through the nine screen tools on a 0 to 1000 grid of its screenshots. Each
// call goes through the action engine (handed in as `execute`), its events
// through the run's sink (handed in as `emit`), and one audit entry per
// carried-out call lands in the caller's list. The driver never shows the
// answer itself: it returns it, or an empty text when the run was stopped
// first, or the failure sentence.
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "control/brain_requests.h"
#include "control/outcome.h"
#include "control/records.h"
#include "history/audit_log.h"
#include "platform/platform_facts.h"
#include "runtime/clock.h"

namespace nimbrel {

inline constexpr std::size_t kBrainTurnLimit = 80;
inline constexpr std::string_view kBrainTooManySteps = "The task took too many steps, so it was ended.";
inline constexpr std::string_view kBrainEmptyReply = "The assistant sent an empty reply. Try again.";
inline constexpr std::string_view kBrainUserStopped = "The user stopped the task.";
inline constexpr std::string_view kBrainEarlierStepFailed = "Not done, because an earlier step failed.";
inline constexpr std::string_view kBrainNotAnObject = "The arguments were not a JSON object. Send the call again.";
inline constexpr std::string_view kBrainScreenNow = "The screen now:";
inline constexpr std::string_view kBrainScreenAfter = "The screen after that:";
inline constexpr std::string_view kBrainScreenshotRemoved = "(An earlier screenshot, no longer shown.)";

// The result an entry has for a call that was never carried out: "not
// executed: " and the answer the model was given. The history keeps such
// entries; the audit log, which lists executed calls, does not.
inline constexpr std::string_view kBrainNotExecuted = "not executed: ";
bool audit_entry_executed(const AuditEntry& entry);

// The model's standing orders, 11 lines, for the system `facts` describe.
std::string brain_system_prompt(const PlatformFacts& facts);

// What the driver reaches of the rest of the run.
struct BrainServices {
  // The action engine: carries out one screen tool (pixel coordinates).
  std::function<ActionOutcome(std::string_view name, const nlohmann::json& args)> execute;
  // The run's event sink: "tool-calling" and "tool-result".
  std::function<void(std::string_view event, nlohmann::json payload)> emit;
  // The system the standing orders name.
  PlatformFacts platform = windows_platform_facts();
};

// Carries out `instruction`. The run's hub gives the phase, the waits and the
// caption; its monitor sizes the grid. `audit` only grows. `clock` times the
// engine calls and the retry wait; `stop` abandons the run as if stopped.
Result<std::string> run_brain(std::string_view instruction, const BuiltInDriver& credential, const EngineContext& run,
                              const BrainServices& services, std::vector<AuditEntry>& audit, Clock& clock,
                              const BrainTurnLimits& limits = {}, std::stop_token stop = {});

// ---- building blocks ----------------------------------------------------

// The text of an engine result, and its image as a data URL.
struct ToolResultParts {
  std::string text;
  std::optional<std::string> image;
  bool operator==(const ToolResultParts&) const = default;
};

// Texts joined by line feeds; with an image, cut before "Screenshot is " (the
// capture's note on its size); trimmed. The last image wins.
ToolResultParts tool_result_parts(const std::vector<OutcomeItem>& content);

// {role "user", content [{type "text", text}, {type "image_url", image_url {url}}]}.
nlohmann::json screenshot_user_message(std::string_view caption, std::string_view data_url);

// The assistant message's `tool_calls`: {id, type "function", function {name, arguments}} each.
nlohmann::json tool_call_message(const std::vector<BrainToolCall>& calls);

// Keeps the newest two screenshots; older ones become a short text part.
void prune_old_screenshots(std::vector<nlohmann::json>& conversation);

// Works through the calls of one reply in order, appending one tool message
// per call to `conversation`. A failed step leaves the later calls of the
// reply undone; a stop answers them as stopped. Returns the last screenshot
// any call brought back.
std::optional<std::string> carry_out_tool_calls(const std::vector<BrainToolCall>& calls, const EngineContext& run,
                                                const BrainServices& services, std::vector<AuditEntry>& audit,
                                                Clock& clock, std::vector<nlohmann::json>& conversation);

}  // namespace nimbrel
