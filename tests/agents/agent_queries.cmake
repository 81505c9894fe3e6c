# The overlay's question to a coding agent and the agent turn of a control
# run, on a real App with the fake shell and desktop, against the scripted
# SDK agent (peer/scripted.mjs under node).
nimbrel_add_test(agent_queries
  SOURCES
    external_query_test.cpp
    control_turn_test.cpp
  LIBS nimbrel_agent_queries nimbrel_platform_linux_desktop nimbrel_platform_fake)
target_link_libraries(agent_queries_tests PRIVATE nimbrel_control nimbrel_windows nimbrel_answer nimbrel_context)
target_compile_definitions(agent_queries_tests PRIVATE
  "NIMBREL_SCRIPTED_PEER=\"${CMAKE_CURRENT_SOURCE_DIR}/peer/scripted.mjs\"")
