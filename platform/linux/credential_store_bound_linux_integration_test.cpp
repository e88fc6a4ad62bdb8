// A Secret Service that never answers (an unlock prompt nobody answers looks the same to the
// caller): each call gives up after the store's bound with its own error text. The test runs a
// private D-Bus daemon whose secrets name is owned by a silent connection of the test's own; it is
// alone in its program, so no other test has met the user's session bus first.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/secret_service_store.h"

namespace morvik::platform {
namespace {

// Drops every call addressed to the connection: no answer ever comes.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

class SilentSecretService : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morvik-silent-bus-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string config = (dir_ / "bus.conf").string();
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir_.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    int address_pipe[2];
    ASSERT_EQ(pipe(address_pipe), 0);
    daemon_ = fork();
    ASSERT_GE(daemon_, 0);
    if (daemon_ == 0) {
      close(address_pipe[0]);
      const std::string print = "--print-address=" + std::to_string(address_pipe[1]);
      execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + config).c_str(), "--nofork",
             print.c_str(), nullptr);
      _exit(127);
    }
    close(address_pipe[1]);
    std::string address;
    char c;
    while (read(address_pipe[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    close(address_pipe[0]);
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    GError* error = nullptr;
    owner_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(owner_, nullptr) << (error ? error->message : "");
    GVariant* reply = g_dbus_connection_call_sync(
        owner_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(reply, nullptr) << (error ? error->message : "");
    g_variant_unref(reply);
    g_dbus_connection_add_filter(owner_, drop_calls, nullptr, nullptr);
  }
  void TearDown() override {
    if (owner_) g_object_unref(owner_);
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  pid_t daemon_ = -1;
  GDBusConnection* owner_ = nullptr;
};

TEST_F(SilentSecretService, EachCallGivesUpAfterTheBound) {
  auto store = make_secret_service_store(std::chrono::milliseconds(1000));
  auto entry = store->open("morvik-test-bound", "subscription-token");
  ASSERT_TRUE(entry.has_value());
  const auto started = std::chrono::steady_clock::now();
  auto written = (*entry)->write("token");
  auto read = (*entry)->read();
  auto removed = (*entry)->remove();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(written.has_value());
  ASSERT_FALSE(read.has_value());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(written.error().text(),
            "Secret Service 저장 실패: 1초 안에 응답이 없음(키체인이 잠겨 있으면 잠금을 해제한 뒤 "
            "다시 시도하세요)");
  EXPECT_TRUE(read.error().text().starts_with("Secret Service 조회 실패: 1초 안에 응답이 없음"));
  EXPECT_TRUE(removed.error().text().starts_with("Secret Service 삭제 실패: 1초 안에 응답이 없음"));
  EXPECT_EQ(written.error().kind, CredentialStoreError::Kind::Unavailable);
  // Well before D-Bus's own 25 s time-out would have ended the calls.
  EXPECT_LT(took, std::chrono::seconds(15));
}

}  // namespace
}  // namespace morvik::platform
