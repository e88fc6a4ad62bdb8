// The browser login end to end with a real browser: headless Chromium opens the authorization
// URL on the fake signal server, follows its redirect to the loopback listener, and the code it
// delivers is exchanged for the token pair.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/core/oauth/callback_wait.h"
#include "app/core/oauth/pkce.h"
#include "app/core/oauth/token_request.h"
#include "base/crypto.h"
#include "testing/fake_signal_server.h"

extern char** environ;

namespace morvik::core::oauth {
namespace {

using namespace std::chrono_literals;
constexpr const char* kChromium = "/usr/bin/chromium";

// A headless browser started with argv (no shell), killed and reaped when dropped, with a
// profile directory of its own that is removed afterwards.
class HeadlessBrowser {
 public:
  explicit HeadlessBrowser(const std::string& url) {
    profile_ = std::filesystem::temp_directory_path() / ("morvik-e2e-" + random_hex(8));
    std::filesystem::create_directories(profile_);
    std::vector<std::string> args = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile_.string(),
                                     url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its own process group, so that its helper processes go with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, kChromium, nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~HeadlessBrowser() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::filesystem::path profile_;
};

TEST(BrowserLoginE2eTest, ChromiumCompletesTheLogin) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  morvik::test::FakeSignalServer server;

  // The order of a login: PKCE values, the listener bound (it keeps its port), the redirect URI
  // from its port, the browser opened, the wait on that same listener, the exchange.
  const PkceParams pkce = new_pkce();
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener) << listener.error().text();
  const std::string redirect = listener->redirect_uri();
  HeadlessBrowser browser(authorize_url(server.url(), redirect, pkce));
  ASSERT_TRUE(browser.started());

  auto code = wait_for_callback(std::move(*listener), pkce.state.view(), 60s);
  ASSERT_TRUE(code) << code.error().text();
  auto pair = exchange_code(server.url(), code->view(), pkce.code_verifier.view(), redirect);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(pair->access_token.view(), server.access_token());
  EXPECT_EQ(pair->refresh_token.view(), server.refresh_token());

  const auto authorize = server.requests_to("/oauth/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  EXPECT_EQ(authorize[0].params.at("redirect_uri"), redirect);
  EXPECT_EQ(authorize[0].params.at("state"), pkce.state.view());
}

}  // namespace
}  // namespace morvik::core::oauth
