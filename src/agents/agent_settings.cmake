# Settings services of the coding agents: the model list, the status check,
# installation in a terminal window and sign-in.
add_library(nimbrel_agent_settings STATIC agent_models.cpp agent_status.cpp agent_install.cpp agent_sign_in.cpp)
nimbrel_target_defaults(nimbrel_agent_settings)
target_link_libraries(nimbrel_agent_settings
  PUBLIC nimbrel_agent_sessions nimbrel_agents nimbrel_core nimbrel_settings nimbrel_runtime nimbrel_base
    nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE fmt::fmt)
