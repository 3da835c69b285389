// The client over real TLS: a throwaway self-signed certificate for 127.0.0.1, made at test time,
// served by an HTTPS range server; trusted only when the test pins it.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "quorel/platform/breach_client.hpp"
#include "quorel/platform/testing/tls_certificate.hpp"

namespace quorel::platform {
namespace {

namespace fs = std::filesystem;

using testing::make_certificate;

TEST(BreachClientTls, PinnedCertificateIsTrustedAndNothingElse) {
  std::string tmpl = (fs::temp_directory_path() / "quorel-tls-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  ASSERT_TRUE(make_certificate(dir));

  httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get(R"(/range/([0-9A-F]{5}))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(35, '1') + ":7\r\n" + std::string(35, '2') + ":0\r\n" + req.matches[1].str(),
                    "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  BreachClientOptions o;
  o.base_url = "https://127.0.0.1:" + std::to_string(port) + "/range/";
  o.ca_file = (dir / "cert.pem").string();
  const std::vector<std::string> prefixes = {"ABCDE", "12345"};
  const auto got = CurlBreachApi(o).fetch_ranges(prefixes, {});
  ASSERT_TRUE(got.has_value()) << int(got.error());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_TRUE(got->at(0).ends_with("ABCDE"));
  EXPECT_TRUE(got->at(1).ends_with("12345"));

  o.ca_file.clear();  // the system's store does not know the throwaway certificate
  EXPECT_EQ(CurlBreachApi(o).fetch_ranges(prefixes, {}).error(), core::BreachError::Unreachable);

  server.stop();
  thread.join();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorel::platform
