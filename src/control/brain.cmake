# The built-in model driver and its turns with the managed model service.
add_library(nimbrel_control_brain STATIC brain.cpp brain_requests.cpp)
nimbrel_target_defaults(nimbrel_control_brain)
target_link_libraries(nimbrel_control_brain
  PUBLIC nimbrel_control nimbrel_net nimbrel_history nimbrel_runtime nimbrel_base nlohmann_json::nlohmann_json
  PRIVATE nimbrel_providers fmt::fmt)
