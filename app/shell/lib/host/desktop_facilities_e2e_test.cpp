// The notifier on the real notification facility, against the dunst daemon of a private session.

#include <gtest/gtest.h>
#include <pango/pango.h>

#include <cstdlib>
#include <thread>

#include "app/shell/lib/app_notifier.h"
#include "platform/desktop_notifications.h"
#include "platform/testing/desktop/desktop_session.h"
#include "platform/testing/fake_desktop.h"

namespace morvik::shell {
namespace {

// The text a mark-up reading daemon shows for `markup`.
std::string displayed(const std::string& markup) {
  char* plain = nullptr;
  if (!pango_parse_markup(markup.c_str(), -1, 0, nullptr, &plain, nullptr, nullptr))
    return "(not valid mark-up)";
  std::string out = plain;
  g_free(plain);
  return out;
}

// An application on the stand-in framework whose notification facility is the real one.
std::unique_ptr<DesktopApp> app_with_real_notifications() {
  auto context = generated_context_builder(FrontendTable{}, "https://morvik.app", "");
  auto built = DesktopAppBuilder()
                   .plugin([](DesktopApp& app) {
                     app.states().manage<platform::DesktopNotifications>(
                         platform::make_desktop_notifications("Morvik"));
                   })
                   .build(std::make_shared<const AppContext>(std::move(*context)),
                          {.factory = [](platform::DesktopSpec spec) {
                            return std::expected<std::unique_ptr<platform::Desktop>, std::string>(
                                std::make_unique<platform::test::FakeDesktop>(std::move(spec)));
                          }});
  EXPECT_TRUE(built);
  return std::move(*built);
}

TEST(DesktopNotifications, ReachTheDaemonWithTitleAndPlainBody) {
  platform::test::DesktopSession session({.keyring = false, .tray_host = false});
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.environment()["DBUS_SESSION_BUS_ADDRESS"].c_str(),
           1);
  auto app = app_with_real_notifications();
  AppNotifier notifier(*app);
  const std::string body = "리밸런싱 완료 <b>굵게</b> & \"따옴표\" 'x' <img src=x>";
  ASSERT_TRUE(notifier.notify(core::NotifyKind::Rebalanced, body));
  ASSERT_TRUE(notifier.notify(core::NotifyKind::Alert, ""));
  std::vector<std::string> shown;
  for (int i = 0; i < 100 && shown.size() < 2; ++i) {
    shown = session.notifications();
    if (shown.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(shown.size(), 2u);
  // The daemon reads the body as mark-up: what it shows is the text as the program had it.
  EXPECT_EQ(displayed(shown[0]), "Morvik 리밸런싱 완료\n" + body) << shown[0];
  EXPECT_EQ(shown[1], "Morvik 경보\n");
}

TEST(DesktopNotifications, WithoutADaemonTheNotifierFails) {
  platform::test::DesktopSession session(
      {.keyring = false, .notification_daemon = false, .tray_host = false});
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.environment()["DBUS_SESSION_BUS_ADDRESS"].c_str(),
           1);
  auto app = app_with_real_notifications();
  auto shown = AppNotifier(*app).notify(core::NotifyKind::Reauth, "다시 로그인");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().kind, ShellError::Kind::Notification);
  EXPECT_TRUE(shown.error().text().starts_with("알림 전송 실패: ")) << shown.error().text();
  EXPECT_NE(shown.error().text().find("ServiceUnknown"), std::string::npos) << shown.error().text();
}

}  // namespace
}  // namespace morvik::shell
