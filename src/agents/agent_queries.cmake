# The two users of a coding agent's turn: the overlay's question to the chosen
# agent (external_query) and the agent turn of a computer-control run.
add_library(nimbrel_agent_queries STATIC external_query.cpp control_turn.cpp)
nimbrel_target_defaults(nimbrel_agent_queries)
target_link_libraries(nimbrel_agent_queries
  PUBLIC nimbrel_agent_sessions nimbrel_agents nimbrel_core nimbrel_history nimbrel_settings nimbrel_runtime
    nimbrel_base nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE nimbrel_context nimbrel_windows nimbrel_answer fmt::fmt)
