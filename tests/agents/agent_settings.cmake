# Settings services of the coding agents: the model list, the status check,
# installation and sign-in, against stand-in programs on a PATH of each test's
# own, real agents (peer/scripted.mjs, the official ACP SDK under node, and
# small shell agents), a real OpenSSH server on 127.0.0.1 (sshd_fixture.h)
# and the fake desktop's log for the windows opened.
nimbrel_add_test(agent_settings
  SOURCES
    agent_models_test.cpp
    agent_status_test.cpp
    agent_install_test.cpp
    agent_sign_in_test.cpp
  LIBS nimbrel_agent_settings nimbrel_platform_linux_desktop nimbrel_platform_fake)
target_compile_definitions(agent_settings_tests PRIVATE
  "NIMBREL_SCRIPTED_PEER=\"${CMAKE_CURRENT_SOURCE_DIR}/peer/scripted.mjs\"")
