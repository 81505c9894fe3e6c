/*
 * Checks which CA the HTTP client accepts, against a TLS stub with a certificate from a CA made
 * for this run. The suite makes the certificates once, and each test starts its own stub from
 * them. One test names the CA file and expects the reply; the others leave it out or name a
 * missing file and expect the general sending error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "net/http_client.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using testing::StubReply;
using testing::StubServer;
using testing::TestCertificates;

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's directory.
    directory_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                           ("nimbrel-net-tls-" + std::to_string(::getpid())));
    auto made = TestCertificates::make(*directory_);
    ASSERT_TRUE(made) << made.error();
    // Stays null if making the certificates failed; the delete in the teardown accepts that.
    certificates_ = new TestCertificates(*made);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*directory_);
    delete certificates_;
    delete directory_;
  }
  std::unique_ptr<StubServer> start_stub() {
    return StubServer::start(StubReply::full(200, {{"Content-Type", "application/json"}}, R"({"ok":true})"),
                             StubServer::Tls{certificates_->server_certificate, certificates_->server_key});
  }
  static inline std::filesystem::path* directory_ = nullptr;
  static inline TestCertificates* certificates_ = nullptr;
};

TEST_F(Tls, SucceedsWithTheTestCaFile) {
  auto stub = start_stub();
  ASSERT_TRUE(stub);
  HttpRequest request;
  request.url = join_url(stub->base_url(), "/v1/ping");
  request.ca_file = certificates_->ca_certificate;
  auto response = send(request, 16 << 20);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status_text(), "200 OK");
  EXPECT_EQ(response->body, R"({"ok":true})");
  // The stub sees only the path, without scheme and host.
  EXPECT_EQ(stub->requests().at(0).target, "/v1/ping");
}

TEST_F(Tls, FailsWithoutTheTestCa) {
  auto stub = start_stub();
  ASSERT_TRUE(stub);
  HttpRequest request;
  request.url = stub->url("/v1/ping");
  auto response = send(request, 16 << 20);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "error sending request for url (" + request.url + ")");
  // The handshake fails before any HTTP is read, so the stub has logged nothing.
  EXPECT_TRUE(stub->requests().empty());
}

TEST_F(Tls, FailsWhenTheCaFileIsMissing) {
  auto stub = start_stub();
  ASSERT_TRUE(stub);
  HttpRequest request;
  request.url = stub->url("/");
  // A CA file that cannot be found must fail the request, with the same text as an unknown CA.
  request.ca_file = *directory_ / "missing.crt";
  auto response = send(request, 16 << 20);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "error sending request for url (" + request.url + ")");
}

}  // namespace
}  // namespace nimbrel
