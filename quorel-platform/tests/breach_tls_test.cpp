// The client over real TLS: a throwaway self-signed certificate for 127.0.0.1, made at test time,
// served by an HTTPS range server; trusted only when the test pins it.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "quorel/platform/breach_client.hpp"

namespace quorel::platform {
namespace {

namespace fs = std::filesystem;

bool add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Writes cert.pem and key.pem into the folder; false when OpenSSL refuses a step.
bool make_certificate(const fs::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    ok = add_ext(cert, NID_subject_alt_name, "IP:127.0.0.1") && add_ext(cert, NID_basic_constraints, "critical,CA:TRUE") &&
         X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* c = std::fopen((dir / "cert.pem").c_str(), "w");
    FILE* k = std::fopen((dir / "key.pem").c_str(), "w");
    ok = c && k && PEM_write_X509(c, cert) == 1 && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) std::fclose(c);
    if (k) std::fclose(k);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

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
