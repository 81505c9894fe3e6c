# Agent sessions and prompt turns: starting and reusing an agent, the agent
# manager's turn and session slots, permission requests (asked in the overlay
# or in a control run's bar) and the prompt turn with its session updates.
add_library(nimbrel_agent_sessions STATIC session.cpp manager.cpp permissions.cpp prompt_turn.cpp)
nimbrel_target_defaults(nimbrel_agent_sessions)
target_link_libraries(nimbrel_agent_sessions
  PUBLIC nimbrel_agents nimbrel_core nimbrel_history nimbrel_runtime nimbrel_base nlohmann_json::nlohmann_json
    Threads::Threads
  PRIVATE nimbrel_control fmt::fmt)
