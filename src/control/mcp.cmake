# The screen-tools MCP server: the JSON-RPC layer, the relayed loopback
# connections, the `--screen-tools` relay mode and the loopback HTTP endpoint.
add_library(nimbrel_control_mcp STATIC
  http_endpoint.cpp
  mcp_connections.cpp
  mcp_server.cpp
  relay_mode.cpp)
nimbrel_target_defaults(nimbrel_control_mcp)
target_link_libraries(nimbrel_control_mcp
  PUBLIC nimbrel_control nimbrel_net nimbrel_runtime nimbrel_base nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE fmt::fmt)
