// A sign-in or a new subscription cut off between its writes: a child process runs the command
// over a credential store kept in files (as the system's keyring keeps its entries across
// processes) and ends right after the n-th change of the store, for every n. The next start, in
// this process, must send no token to a server that did not issue it, checked at both fake
// servers: with the change stored whole the new server gets its own tokens; cut off, the user is
// asked to sign in again and neither server gets a token of the other. And a store that takes the
// first write and refuses every change after it: what the command promised, no token sent until
// the next sign-in, holds in the next process too.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/engine_assembly.h"
#include "app/shell/settings.h"
#include "app/shell/testing/command_world.h"
#include "app/shell/token_storage.h"
#include "base/crypto.h"
#include "platform/testing/fake_browser.h"

namespace morvik::shell {
namespace {

using morvik::test::FakeSignalServer;
using test::CommandWorld;
namespace fs = std::filesystem;

// A credential store whose entries are files of a folder, one each, replaced whole by a rename;
// what one process writes the next one reads. It counts the changes (writes and deletes): after
// `end_after` of them the process ends at once, as by a crash or a power cut; after `refuse_after`
// every further change is refused.
class FileCredentialStore final : public platform::CredentialStore {
 public:
  explicit FileCredentialStore(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
  }

  size_t end_after = 0;     // 0: never
  size_t refuse_after = 0;  // 0: never

  std::expected<std::unique_ptr<platform::CredentialEntry>, platform::CredentialStoreError> open(
      std::string_view service, std::string_view name) override {
    if (auto checked = platform::check_entry_names(service, name); !checked)
      return std::unexpected(checked.error());
    const std::string target = platform::credential_target(service, name);
    const std::span bytes(reinterpret_cast<const uint8_t*>(target.data()), target.size());
    return std::make_unique<Entry>(*this, folder_ / hex_lower(bytes));
  }

 private:
  class Entry final : public platform::CredentialEntry {
   public:
    Entry(FileCredentialStore& store, fs::path path) : store_(store), path_(std::move(path)) {}

    std::expected<std::optional<SecretString>, platform::CredentialStoreError> read()
        const override {
      std::ifstream in(path_, std::ios::binary);
      if (!in) return std::optional<SecretString>();
      return std::optional<SecretString>(SecretString(
          std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())));
    }
    std::expected<void, platform::CredentialStoreError> write(std::string_view value) override {
      if (store_.refused()) return std::unexpected(refusal());
      const fs::path temp = path_.string() + ".new";
      std::ofstream(temp, std::ios::binary | std::ios::trunc) << value;
      fs::rename(temp, path_);
      store_.changed();
      return {};
    }
    std::expected<bool, platform::CredentialStoreError> remove() override {
      if (store_.refused()) return std::unexpected(refusal());
      const bool removed = fs::remove(path_);
      store_.changed();
      return removed;
    }

   private:
    static platform::CredentialStoreError refusal() {
      return {platform::CredentialStoreError::Kind::Unavailable, "키체인이 변경을 거부함"};
    }
    FileCredentialStore& store_;
    fs::path path_;
  };

  bool refused() const { return refuse_after != 0 && changes_ >= refuse_after; }
  friend struct CutOffWorld;
  void changed() {
    if (++changes_ == end_after) _exit(0);
  }

  fs::path folder_;
  size_t changes_ = 0;
};

// The child's browser: the page to open goes to the parent through a pipe, and the parent's
// browser visits it, so that the child starts no thread of its own (its parent has several).
class PipedBrowser final : public platform::BrowserOpener {
 public:
  explicit PipedBrowser(int fd) : fd_(fd) {}
  std::expected<void, std::string> open(std::string_view url) override {
    const std::string line = std::string(url) + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return std::unexpected(std::string("pipe"));
    return {};
  }

 private:
  int fd_;
};

// The line the child wrote, or "" when it ended first.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// True when any request the server received carries `token`, as bearer token or in a body.
bool received(const FakeSignalServer& server, const std::string& token) {
  for (const auto& r : server.requests())
    if (r.authorization.find(token) != std::string::npos || r.body.find(token) != std::string::npos)
      return true;
  return false;
}

// Signed in at the custom server `a` (its tokens stored bare, as an earlier version stored them),
// the exchange key registered and the account recorded, over a store kept in files.
struct CutOffWorld {
  CommandWorld w;
  FakeSignalServer a;  // custom; the built-in one, w.base.signal, is the server signed in to
  fs::path keyring = fs::temp_directory_path() / ("morvik-keyring-" + random_hex(6));
  std::shared_ptr<FileCredentialStore> files = std::make_shared<FileCredentialStore>(keyring);

  CutOffWorld() {
    w.base.raw_store = files;
    w.base.env.credentials = files;
    w.state.env.credentials = files;
    a.set_tokens("a-access-0", "a-refresh-0");
    w.base.signal.set_tokens("b-access-0", "b-refresh-0");
    w.base.configure_at(a, true);
  }
  ~CutOffWorld() { fs::remove_all(keyring); }

  // The command in a child process over the store as set; true when it ran to its end. The
  // subscription goes to `server_url`, the built-in server when empty.
  bool command_in_child(bool login, std::string server_url = "") {
    if (server_url.empty()) server_url = w.base.signal.url();
    files->changes_ = 0;
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = fork();
    if (child == 0) {
      // Only this thread exists here, and no other is started; the fake servers keep serving in
      // the parent, and the parent's browser visits the login page.
      ::close(pipe_fds[0]);
      if (login) {
        w.state.browser = std::make_shared<PipedBrowser>(pipe_fds[1]);
        w.state.login_timeout = std::chrono::seconds(30);
        (void)w.call("begin_oauth");
      } else {
        (void)w.call("set_subscription", {{"serverUrl", server_url}, {"token", "b-typed"}});
      }
      _exit(5);
    }
    ::close(pipe_fds[1]);
    platform::test::FakeBrowser browser;
    if (login) {
      browser.follow(true);
      const std::string page = read_line(pipe_fds[0]);
      EXPECT_FALSE(page.empty()) << "the login page was not opened";
      if (!page.empty()) (void)browser.open(page);
      browser.wait_visits();
    }
    ::close(pipe_fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 5;
  }

  // The next start: the engine assembled from what is stored, in the slot, and a manual run, with
  // every token the custom server issued refused, so that a refresh is tried as well. The
  // assembly's error, or "" when an engine ran.
  std::string next_start() {
    a.expire_access_token(401);
    auto engine = assemble_runner(w.state.env, w.base.dir.path());
    if (!engine) return engine.error().text();
    EXPECT_TRUE(*engine) << "not configured";
    {
      auto slot = w.state.core->lock();
      EXPECT_TRUE(slot);
      if (slot) slot->replace(std::move(*engine));
    }
    (void)w.call("trigger_manual_run");
    return "";
  }

  // No token reached a server that did not issue it.
  void expect_each_token_at_its_server(const std::vector<std::string>& of_b) {
    for (const std::string& token : {std::string("a-access-0"), std::string("a-refresh-0")})
      EXPECT_FALSE(received(w.base.signal, token)) << token << " reached the built-in server";
    for (const std::string& token : of_b)
      EXPECT_FALSE(received(a, token)) << token << " reached the custom server";
  }
};

const std::string kSignInAgain = "설정이 완료되지 않음 — " + std::string(kTokensOfAnotherServer);

TEST(SignInCutOff, AfterEveryWriteTheNextStartSendsNoTokenToAServerThatDidNotIssueIt) {
  for (bool login : {false, true}) {
    // Two changes of the store: the access token, then the refresh token written (a login) or
    // the custom server's deleted (a subscription); the third run is not cut off.
    for (size_t end_after = 1; end_after <= 3; ++end_after) {
      SCOPED_TRACE(testing::Message() << (login ? "begin_oauth" : "set_subscription")
                                      << ", ended after change " << end_after);
      CutOffWorld c;
      c.files->end_after = end_after;
      const bool whole = c.command_in_child(login);
      EXPECT_EQ(whole, end_after == 3);
      c.files->end_after = 0;
      const std::vector<std::string> of_b = {"b-typed", c.w.base.signal.access_token(),
                                             c.w.base.signal.refresh_token()};

      const std::string started = c.next_start();
      if (whole) {
        EXPECT_EQ(started, "");
        const auto latest = c.w.base.signal.requests_to("/v1/artifact/latest");
        ASSERT_FALSE(latest.empty()) << "the new server was not asked";
        EXPECT_EQ(latest.back().authorization,
                  "Bearer " + (login ? c.w.base.signal.access_token() : std::string("b-typed")));
      } else {
        EXPECT_EQ(started, kSignInAgain);
        EXPECT_EQ(c.a.requests_to("/v1/artifact/latest").size(), 0u);
        EXPECT_EQ(c.a.token_requests(), 0);
      }
      c.expect_each_token_at_its_server(of_b);
    }
  }
}

// The store takes the access token's write and refuses every change after it, putting back and
// deleting included: the command fails with its promise, and the next process keeps it.
TEST(SignInCutOff, AChangeThatCouldNotBeUndoneSendsNoTokenAfterARestartEither) {
  for (bool login : {false, true}) {
    SCOPED_TRACE(login ? "begin_oauth" : "set_subscription");
    CutOffWorld c;
    c.files->refuse_after = 1;
    EXPECT_TRUE(c.command_in_child(login));
    c.files->refuse_after = 0;
    EXPECT_EQ(c.next_start(), kSignInAgain);
    EXPECT_EQ(c.a.requests_to("/v1/artifact/latest").size(), 0u);
    EXPECT_EQ(c.a.token_requests(), 0);
    c.expect_each_token_at_its_server(
        {"b-typed", c.w.base.signal.access_token(), c.w.base.signal.refresh_token()});
    auto state = c.w.call("get_app_state");
    EXPECT_NE(state.find("\"state\":\"unconfigured\""), std::string::npos) << state;
    // Nothing already stored was lost: the custom server's refresh token is still there.
    EXPECT_EQ(c.w.base.entry(kRefreshTokenEntry), "a-refresh-0");
  }
}

// A new token for the same server: it is written, the settings cannot be, and the store refuses
// to put the earlier token back or to delete the new one. Every stored token names the server in
// the settings, and still the next process keeps the command's promise: nothing is sent to any
// server until the next sign-in, which then lifts it.
TEST(SignInCutOff, APromiseAtTheSameServerHoldsAfterARestartUntilTheNextSignIn) {
  CutOffWorld c;
  c.files->refuse_after = 1;
  fs::create_directory(settings_temp_path(c.w.base.dir.path()));
  EXPECT_TRUE(c.command_in_child(false, c.a.url()));
  c.files->refuse_after = 0;
  fs::remove(settings_temp_path(c.w.base.dir.path()));
  ASSERT_EQ(c.w.base.entry(kAccessTokenEntry), "b-typed") << "left as the store refused";
  ASSERT_EQ(c.w.base.entry_server(kAccessTokenEntry), c.a.url());

  EXPECT_EQ(c.next_start(),
            "설정이 완료되지 않음 — 구독 인증을 바꾸다 실패했고 이전 상태로 되돌리지 못함 — 다시 "
            "로그인할 때까지 구독 토큰을 어느 서버에도 보내지 않음");
  EXPECT_TRUE(c.a.requests().empty()) << "no token sent to any server";
  EXPECT_TRUE(c.w.base.signal.requests().empty());
  auto state = c.w.call("get_app_state");
  EXPECT_NE(state.find("\"state\":\"unconfigured\""), std::string::npos) << state;

  // The next sign-in, stored whole, lifts the promise.
  EXPECT_TRUE(c.command_in_child(false, c.a.url()));
  EXPECT_EQ(c.next_start(), "");
  const auto latest = c.a.requests_to("/v1/artifact/latest");
  ASSERT_FALSE(latest.empty());
  EXPECT_EQ(latest.front().authorization, "Bearer b-typed");
}

}  // namespace
}  // namespace morvik::shell
