#pragma once
// The application context: the fixed record the shell is built from. Name,
// version and identifier, the four static windows, the content security
// policies, the default icon, the embedded web interface and the command
// permission table of the pages. Built once at start-up and only read.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appcontext/embedded_assets.h"
#include "base/result.h"
#include "platform/shell.h"

namespace nimbrel {

inline constexpr std::string_view kProductionCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";
inline constexpr std::string_view kDevelopmentCsp =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost "
    "ws://localhost:5173; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::vector<std::string> authors;
  std::string description;
  std::string crate_name;
};

// One grant of a shell command: the pages it applies to.
struct CommandGrant {
  bool local_only = true;            // pages served by the program's own scheme
  std::vector<std::string> windows;  // labels, matched exactly
};

struct ApplicationContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;  // main, overlay, welcome, settings
  std::string csp;
  std::string dev_csp;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  PackageInfo package;
  std::vector<std::uint8_t> default_icon_rgba;  // 32 x 32
  std::vector<std::uint8_t> default_icon_png;
  const EmbeddedAssetTable* assets = nullptr;
  std::vector<std::string> global_script_hashes;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;
  // The windows the capability covers (static and made at run time).
  std::vector<std::string> capability_windows;
  // "plugin:<part>|<command>" to its grants.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> command_permissions;

  // Whether a page in window `label` may invoke the shell command `key`;
  // `local` says the page was served by the program's own scheme.
  bool shell_command_allowed(std::string_view key, std::string_view label, bool local) const;
  // Whether `label` is one of the windows the capability covers.
  bool known_window(std::string_view label) const;
  // The embedded file for a request path, decompressed; an HTML answer
  // carries the production policy extended by the global script hashes.
  std::optional<Asset> asset(std::string_view path) const;
};

// Builds the context around the embedded asset table.
Result<ApplicationContext> generate_app_context(const EmbeddedAssetTable& assets);

}  // namespace nimbrel
