# Agent sessions, the agent manager, permission requests and prompt turns,
# against real agents: peer/scripted.mjs (the official ACP SDK under node)
# and small shell agents.
nimbrel_add_test(agent_sessions
  SOURCES
    session_start_test.cpp
    manager_test.cpp
    permissions_test.cpp
    prompt_turn_test.cpp
  LIBS nimbrel_agent_sessions nimbrel_platform_linux_desktop nimbrel_platform_fake)
target_compile_definitions(agent_sessions_tests PRIVATE
  "NIMBREL_SCRIPTED_PEER=\"${CMAKE_CURRENT_SOURCE_DIR}/peer/scripted.mjs\"")
