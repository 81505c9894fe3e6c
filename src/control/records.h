#pragma once
// The records one control run shares among its tasks: the run handle kept in
// `ControlState`, the control bar's and monitor's geometry, the engine's part
// of the run, the choice of driver, and the two small records the control bar
// receives (`ControlKeys`, `MonitorRect`). The run start builds them once;
// later changes happen only inside their shared parts.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "agents/agent_table.h"
#include "control/state.h"
#include "core/app_state.h"
#include "net/tcp_listener.h"
#include "platform/types.h"

namespace nimbrel {

class App;

// Logical pixels from the top-left corner of the run's monitor.
struct MonitorRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const MonitorRect&) const = default;
};

// {x, y, width, height}; a value that is not finite is written as null.
nlohmann::ordered_json monitor_rect_json(const MonitorRect& rect);

// The overlay window's rectangle relative to its monitor, from physical
// pixels, divided by the monitor's scale factor.
MonitorRect overlay_origin(PhysicalPosition window_position, PhysicalSize window_size, const Rect& monitor,
                           double scale_factor);

// The label of the hotkey registered for each action, none when no candidate
// could be had.
struct ControlKeys {
  std::optional<std::string> play;
  std::optional<std::string> stop;
  std::optional<std::string> allow;
  std::optional<std::string> deny;
  bool operator==(const ControlKeys&) const = default;
};

// {play, stop, allow, deny}, each a string or null.
nlohmann::ordered_json control_keys_json(const ControlKeys& keys);

struct BarLayout {
  const App* app = nullptr;
  // false: the bar sits at the top edge.
  std::shared_ptr<std::atomic<bool>> bar_at_bottom = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> bar_tall = std::make_shared<std::atomic<bool>>(false);
  Rect monitor;  // physical pixels
  double scale_factor = 1.0;
};

struct PointerPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PointerPoint&) const = default;
};

// What the action engine, the pointer and capture code and the screen-tools
// server work on.
class EngineContext {
 public:
  EngineContext(BarLayout bar, std::shared_ptr<ControlHub> hub, PointerPoint pointer)
      : bar_(std::move(bar)), hub_(std::move(hub)), monitor_(bar_.monitor), engine_pointer_(pointer) {}

  const BarLayout& bar() const { return bar_; }
  ControlHub& hub() const { return *hub_; }
  const std::shared_ptr<ControlHub>& shared_hub() const { return hub_; }
  const Rect& monitor() const { return monitor_; }

  // The HUD window, which hit tests look through; 0 until the overlays open.
  std::atomic<WindowId>& skip_window() { return skip_window_; }
  std::atomic<bool>& gliding() { return gliding_; }

  std::optional<std::uint64_t> last_shot_epoch() const;
  void set_last_shot_epoch(std::optional<std::uint64_t> epoch);
  PointerPoint engine_pointer() const;
  void set_engine_pointer(PointerPoint point);

 private:
  const BarLayout bar_;
  const std::shared_ptr<ControlHub> hub_;
  const Rect monitor_;
  std::atomic<WindowId> skip_window_{0};
  std::atomic<bool> gliding_{false};
  mutable std::mutex shot_mutex_;
  std::optional<std::uint64_t> last_shot_epoch_;
  mutable std::mutex pointer_mutex_;
  PointerPoint engine_pointer_;
};

inline constexpr std::array<std::string_view, 9> kOwnScreenToolNames{
    "screenshot", "click", "move", "drag", "scroll", "type", "key", "wait", "ask_user"};

struct AgentControlSpec {
  TcpListener listener;  // 127.0.0.1, the port the system picked
  AgentLaunch launch;
  std::filesystem::path workspace;
  std::string run_token;    // 64 lowercase hexadecimal characters
  std::string server_name;  // "nimbrel_" + 8 hexadecimal characters
  nlohmann::json mcp_server_entry;
  std::uint8_t agent_kind = 0;  // 0 claude, 1 codex, 2 antigravity, 3 hermes
};

struct BuiltInDriver {
  std::string endpoint;  // "{service_api_base}/chat/completions"
  std::string token;
};

using ControlDriver = std::variant<BuiltInDriver, std::unique_ptr<AgentControlSpec>>;

inline constexpr std::string_view kBuiltInAgentName = "Nimbrel";

struct ControlRun {
  BarLayout bar;
  std::string instruction;  // the task's prompt as the user typed it
  std::string agent;        // the coding agent's display name, or "Nimbrel"
  ControlKeys keys;
  MonitorRect origin;
  std::shared_ptr<ControlHub> hub;
  std::shared_ptr<EngineContext> engine;
  std::shared_ptr<AgentManager> agent_manager = std::make_shared<AgentManager>();
};

// A run whose engine shares the run's bar flags and hub.
std::shared_ptr<ControlRun> make_control_run(BarLayout bar, std::string instruction, std::string agent,
                                             ControlKeys keys, MonitorRect origin, std::shared_ptr<ControlHub> hub,
                                             PointerPoint pointer);

}  // namespace nimbrel
