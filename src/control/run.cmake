# The run itself: its start, its task and the exit stop.
add_library(nimbrel_control_run STATIC ${CMAKE_CURRENT_LIST_DIR}/run.cpp)
nimbrel_target_defaults(nimbrel_control_run)
target_link_libraries(nimbrel_control_run
  PUBLIC nimbrel_control nimbrel_control_engine nimbrel_control_brain nimbrel_control_windows nimbrel_agents
  nimbrel_history nimbrel_settings nimbrel_context nimbrel_onshake nimbrel_control_running nimbrel_account_commands
  nimbrel_providers nimbrel_core
  PRIVATE fmt::fmt)
