# The built-in driver against the real loopback stub server as the service.
nimbrel_add_test(control_brain
  SOURCES brain_requests_test.cpp brain_driver_test.cpp
  LIBS nimbrel_control_brain nimbrel_net_test_peers nimbrel_platform_fake)
