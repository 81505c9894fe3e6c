nimbrel_add_test(control_engine
  SOURCES actions_test.cpp engine_test.cpp
  LIBS nimbrel_control_engine nimbrel_platform_fake)
