# The screen-tools MCP server: the protocol layer, the relayed connections and
# the HTTP endpoint over real loopback connections, the relay mode as a real
# child process (mcp_relay_child), and a real MCP client from the official
# SDK (installed under tests/agents/peer; skipped when missing).
add_executable(mcp_relay_child mcp_relay_child.cpp)
nimbrel_target_defaults(mcp_relay_child)
target_link_libraries(mcp_relay_child PRIVATE nimbrel_control_mcp)
set_target_properties(mcp_relay_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)

nimbrel_add_test(control_mcp
  SOURCES
    mcp_connections_test.cpp
    mcp_http_test.cpp
    mcp_relay_test.cpp
    mcp_sdk_test.cpp
    mcp_server_test.cpp
  LIBS nimbrel_control_mcp nimbrel_platform_fake)
add_dependencies(control_mcp_tests mcp_relay_child)
target_compile_definitions(control_mcp_tests PRIVATE
  "NIMBREL_MCP_RELAY_CHILD=\"$<TARGET_FILE:mcp_relay_child>\""
  "NIMBREL_MCP_PEER_DIR=\"${PROJECT_SOURCE_DIR}/tests/agents/peer\"")
