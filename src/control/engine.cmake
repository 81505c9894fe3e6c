# The action engine and the control actions it carries out.
add_library(nimbrel_control_engine STATIC actions.cpp engine.cpp)
nimbrel_target_defaults(nimbrel_control_engine)
target_link_libraries(nimbrel_control_engine PUBLIC nimbrel_control nimbrel_control_windows PRIVATE fmt::fmt)
