#pragma once
// The safety policy of tool calls: for every call the model proposes, before
// anything of it runs, decide whether it is refused, put to the user or run.
// Pure apart from read-only file-system queries (canonical paths, folder test,
// current folder); never fails, always answers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel {

enum class ToolCategory { Screen, Clipboard, FileRead, FileWrite, UIControl, Shell, Browser };

// "Screen", "Clipboard", ... as the setting `allowed_tool_categories` holds them.
std::string_view tool_category_name(ToolCategory category);

// Exact, case-sensitive; every unknown name counts as Shell.
ToolCategory tool_kind_from_name(std::string_view tool);

struct PermissionContext {
  std::vector<std::string> allowed_tool_categories;
  std::vector<std::string> read_allowed_roots;
  std::string request_text;
  bool always_ask_before_ui_control = false;
  // The user's profile folder: the readable root when `read_allowed_roots` is
  // empty. Nothing when the system could not tell it.
  std::optional<std::string> profile_folder;
};

struct PermissionAllowed {
  bool operator==(const PermissionAllowed&) const = default;
};
struct PermissionNeedsApproval {
  std::string description;
  std::string risk_level;  // "low", "medium" or "high"
  bool operator==(const PermissionNeedsApproval&) const = default;
};
struct PermissionBlocked {
  std::string reason;
  bool operator==(const PermissionBlocked&) const = default;
};
using PermissionResult = std::variant<PermissionAllowed, PermissionNeedsApproval, PermissionBlocked>;

PermissionResult check_tool_permission(std::string_view tool, const nlohmann::json& args,
                                       const PermissionContext& context);

// Begins with two backslashes or two slashes (not a mixed pair).
bool is_network_path(std::string_view path);

// Canonical form of the path or of its nearest existing ancestor; nothing when
// canonicalising fails for another reason than a missing path, or the path
// holds a ".." component.
std::optional<std::filesystem::path> resolve_existing_path(const std::filesystem::path& path);

// The `text` argument (or "...") cut to its first 60 characters.
std::string text_preview(const nlohmann::json& args);

// True when `path` equals `root` or lies below it, comparing whole components.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace nimbrel
