nimbrel_add_test(control_windows
  SOURCES control_windows_test.cpp control_commands_test.cpp
  LIBS nimbrel_control_windows nimbrel_platform_fake)
