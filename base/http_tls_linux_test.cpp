// The HTTP client and the TLS key-log file: with SSLKEYLOGFILE set in the environment, libcurl on
// OpenSSL appends every session's secrets to that file. The client must write nothing there. A
// loopback TLS server with a throw-away certificate is enough: the handshake secrets are logged
// before the client rejects the unknown certificate.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "base/http.h"

namespace morvik {
namespace {

std::filesystem::path key_log_path() {
  const std::string pid = std::to_string(getpid());  // ASCII digits
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      std::filesystem::path(u8"morvik-key-log-" + std::u8string(pid.begin(), pid.end()) + u8".txt");
  return path;
}

// libcurl reads the variable once, when it is first initialised: set it before any test runs.
const bool kKeyLogVariableSet = [] {
  std::filesystem::remove(key_log_path());
  return setenv("SSLKEYLOGFILE", key_log_path().c_str(), 1) == 0;
}();

std::string key_log_text() {
  std::ifstream in(key_log_path());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A TLS server on 127.0.0.1 with a fresh self-signed certificate; it handshakes with each
// connection it accepts and closes it.
class LoopbackTlsServer {
 public:
  LoopbackTlsServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("tls server socket");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stopping_) {
        const int conn = accept(fd_, nullptr, nullptr);
        if (conn < 0) break;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, conn);
        (void)SSL_accept(ssl);  // the client gives up at the certificate
        SSL_free(ssl);
        close(conn);
      }
    });
  }
  ~LoopbackTlsServer() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(HttpClientTls, WritesNoSessionKeysToTheKeyLogFileOfTheEnvironment) {
  ASSERT_TRUE(kKeyLogVariableSet);
  LoopbackTlsServer server;

  auto client = HttpClient::create({.timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(client.has_value());
  for (HttpMethod method : {HttpMethod::Get, HttpMethod::Post}) {
    auto r = client->send({.method = method, .url = server.url(), .body = "{}"});
    ASSERT_FALSE(r.has_value()) << "the throw-away certificate is not trusted";
  }
  // A connection of its own, made ahead of its request, as well.
  auto own = SingleUseConnection::open(server.url(), {.timeout = std::chrono::seconds(5)})
                 .send({.method = HttpMethod::Post, .url = server.url(), .body = "{}"});
  ASSERT_FALSE(own.has_value()) << "the throw-away certificate is not trusted";
  EXPECT_NE(own.error().message.find("certificate"), std::string::npos) << own.error().message;
  EXPECT_EQ(key_log_text(), "");

  // The same handshake through libcurl with its defaults does log: the setting above is live.
  CURL* raw = curl_easy_init();
  ASSERT_NE(raw, nullptr);
  const std::string url = server.url();
  curl_easy_setopt(raw, CURLOPT_URL, url.c_str());
  curl_easy_setopt(raw, CURLOPT_PROXY, "");
  curl_easy_setopt(raw, CURLOPT_TIMEOUT_MS, 5000L);
  (void)curl_easy_perform(raw);
  curl_easy_cleanup(raw);
  EXPECT_NE(key_log_text().find("TRAFFIC_SECRET"), std::string::npos);
  std::filesystem::remove(key_log_path());
}

}  // namespace
}  // namespace morvik
