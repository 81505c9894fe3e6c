# Settings services of the remote Hermes host: trusting and forgetting its
# host keys, and the connection test with the remote workspace.
add_library(nimbrel_remote_setup STATIC host_trust.cpp connection_test.cpp)
nimbrel_target_defaults(nimbrel_remote_setup)
target_link_libraries(nimbrel_remote_setup PUBLIC nimbrel_agents nimbrel_base nimbrel_settings
  fmt::fmt nlohmann_json::nlohmann_json)
