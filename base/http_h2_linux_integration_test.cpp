// An order's own connection against the TLS front ends of public APIs, most of which pick HTTP/2
// when the client offers it. The connection writes and reads HTTP/1.1 itself, so it must offer
// HTTP/1.1 alone; a peer that took HTTP/2 would answer the request's text with HTTP/2 frames.
// The peers are Node's own servers on 127.0.0.1 (node is one of the test run's tools): an HTTP/2
// server that also speaks HTTP/1.1 to a client that offers only that, and, as the control, an
// HTTPS server of HTTP/1.1 alone. Both answer an order with what they saw of it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/http.h"

extern char** environ;

namespace morvik {
namespace {

// A certificate authority of the test's own and a server certificate it signed for 127.0.0.1,
// written as PEM files into a folder removed afterwards.
class TestCertificates {
 public:
  TestCertificates() {
    dir_ = std::filesystem::temp_directory_path() /
           ("morvik-h2-" + std::to_string(getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, ca_key, nullptr, "Morvik test CA", true);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* leaf = make_cert(key, ca_key, ca, "127.0.0.1", false);
    write(ca_file(), [&](FILE* f) { PEM_write_X509(f, ca); });
    write(cert_file(), [&](FILE* f) { PEM_write_X509(f, leaf); });
    write(key_file(),
          [&](FILE* f) { PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
  }
  ~TestCertificates() { std::filesystem::remove_all(dir_); }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "cert.pem").string(); }
  std::string key_file() const { return (dir_ / "key.pem").string(); }
  std::filesystem::path dir() const { return dir_; }

 private:
  static X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert,
                         issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(cert));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_basic_constraints, "CA:FALSE");
      add(NID_subject_alt_name, "IP:127.0.0.1");
    }
    X509_sign(cert, signer, EVP_sha256());
    return cert;
  }
  template <class F>
  static void write(const std::string& path, F f) {
    FILE* out = std::fopen(path.c_str(), "w");
    f(out);
    std::fclose(out);
  }
  std::filesystem::path dir_;
};

// Both servers answer a request with "placed", the HTTP version they read it in and its body.
constexpr const char* kPeers = R"js(
const fs = require('fs'), http2 = require('http2'), https = require('https');
const [key, cert] = [fs.readFileSync(process.argv[2]), fs.readFileSync(process.argv[3])];
const answer = (req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    const text = 'placed ' + req.httpVersion + ' ' + body;
    res.writeHead(200, {'content-type': 'text/plain', 'content-length': Buffer.byteLength(text)});
    res.end(text);
  });
};
const h2 = http2.createSecureServer({key, cert, allowHTTP1: true}, answer);
const h1 = https.createServer({key, cert}, answer);
h2.listen(0, '127.0.0.1', () =>
  h1.listen(0, '127.0.0.1', () => console.log(h2.address().port + ' ' + h1.address().port)));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)js";

// The two Node servers, ended when the test closes their standard input.
class NodePeers {
 public:
  explicit NodePeers(const TestCertificates& certs) {
    const std::string script = (certs.dir() / "peers.js").string();
    std::ofstream(script) << kPeers;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string key = certs.key_file(), cert = certs.cert_file();
    std::string node = "node";
    char* argv[] = {node.data(), const_cast<char*>(script.c_str()), const_cast<char*>(key.c_str()),
                    const_cast<char*>(cert.c_str()), nullptr};
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    // The ports, within 10 s.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1) {
      char buf[64];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    std::sscanf(line.c_str(), "%d %d", &h2_port_, &h1_port_);
  }
  ~NodePeers() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(100000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  int h2_port() const { return h2_port_; }
  int h1_port() const { return h1_port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int h2_port_ = 0;
  int h1_port_ = 0;
};

TEST(SingleUseConnectionOverTls, PlacesTheOrderWithAPeerThatSpeaksHttp2AsWithOneThatDoesNot) {
  TestCertificates certs;
  NodePeers peers(certs);
  ASSERT_GT(peers.h2_port(), 0) << "the Node servers did not start";
  ASSERT_GT(peers.h1_port(), 0);
  for (auto [name, port] :
       {std::pair{"HTTP/2 peer", peers.h2_port()}, std::pair{"HTTP/1.1 peer", peers.h1_port()}}) {
    SCOPED_TRACE(name);
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    HttpClientOptions options{.timeout = std::chrono::seconds(5), .ca_file = certs.ca_file()};
    auto connection = SingleUseConnection::open(base, options);
    auto r = connection.send({.method = HttpMethod::Post,
                              .url = base + "/api/v5/trade/order",
                              .headers = {{"Content-Type", "application/json"}},
                              .body = R"({"sz":"1"})"});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"(placed 1.1 {"sz":"1"})");

    // The kept client beside it may take HTTP/2: libcurl reads it.
    auto kept = HttpClient::create(options);
    ASSERT_TRUE(kept.has_value());
    auto get = kept->send({.url = base + "/api/v5/account/balance"});
    ASSERT_TRUE(get.has_value()) << get.error().message;
    EXPECT_EQ(get->status, 200);
    EXPECT_TRUE(get->body.starts_with("placed ")) << get->body;
  }
}

}  // namespace
}  // namespace morvik
