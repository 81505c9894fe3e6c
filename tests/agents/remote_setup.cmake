# Host trust and the connection test against a real OpenSSH server
# (openssh-server) on 127.0.0.1; see sshd_fixture.h.
nimbrel_add_test(remote_setup
  SOURCES
    host_trust_test.cpp
    connection_test_test.cpp
  LIBS nimbrel_remote_setup nimbrel_platform_linux_desktop nimbrel_platform_fake)
