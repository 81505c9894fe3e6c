# The run's windows and events, and the commands and hotkeys that steer a run.
add_library(nimbrel_control_windows STATIC windows.cpp commands.cpp)
nimbrel_target_defaults(nimbrel_control_windows)
target_link_libraries(nimbrel_control_windows
  PUBLIC nimbrel_control nimbrel_core nimbrel_runtime nimbrel_platform nimbrel_base nlohmann_json::nlohmann_json
  PRIVATE fmt::fmt)
