#include "app/shell/lib/tray.h"

#include <gtest/gtest.h>

#include <future>

#include "app/shell/lib/frontend.h"
#include "platform/testing/fake_desktop.h"

namespace morvik::shell {
namespace {

// An application built on the fake framework; the process end is recorded, not done.
struct FakeApp {
  FakeApp() {
    auto context = generated_context_builder(FrontendTable{}, "https://morvik.app", "");
    EXPECT_TRUE(context);
    auto built = DesktopAppBuilder().build(
        std::make_shared<const AppContext>(std::move(*context)),
        {.factory = [this](platform::DesktopSpec spec)
             -> std::expected<std::unique_ptr<platform::Desktop>, std::string> {
           auto desktop = std::make_unique<platform::test::FakeDesktop>(std::move(spec));
           fake = desktop.get();
           return desktop;
         },
         .end_process = [this](int code) { ended.set_value(code); }});
    EXPECT_TRUE(built);
    app = std::move(*built);
  }
  std::unique_ptr<DesktopApp> app;
  platform::test::FakeDesktop* fake = nullptr;
  std::promise<int> ended;
};

TEST(Tray, BuildsTheTwoItemMenuWithTheIconAndTooltip) {
  FakeApp f;
  ASSERT_TRUE(build_tray(*f.app));
  const platform::TraySpec& tray = *f.fake->tray_;
  EXPECT_EQ(tray.tooltip, "Morvik");
  ASSERT_EQ(tray.items.size(), 2u);
  EXPECT_EQ(tray.items[0].id, "open");
  EXPECT_EQ(tray.items[0].label, "Morvik 열기");
  EXPECT_EQ(tray.items[1].id, "quit");
  EXPECT_EQ(tray.items[1].label, "종료");
  ASSERT_TRUE(tray.icon);
  EXPECT_EQ(tray.icon->width, 32);
  EXPECT_EQ(tray.icon->height, 32);
  EXPECT_EQ(tray.icon->rgba.size(), 4096u);
}

TEST(Tray, OpenAndPrimaryClickBringTheWindowBackEachStepWhateverFails) {
  FakeApp f;
  ASSERT_TRUE(build_tray(*f.app));
  platform::test::FakeWindow& window = f.fake->main_window;
  window.hide();
  window.minimized = true;
  window.steps.clear();
  window.failing = {"show"};
  f.fake->spec.handlers.on_tray_menu("open");
  EXPECT_EQ(window.steps, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_FALSE(window.minimized);

  window.steps.clear();
  window.failing.clear();
  f.fake->spec.handlers.on_tray_icon(platform::TrayIconEvent::Other);
  f.fake->spec.handlers.on_tray_menu("something-else");
  EXPECT_TRUE(window.steps.empty());
  f.fake->spec.handlers.on_tray_icon(platform::TrayIconEvent::PrimaryRelease);
  EXPECT_EQ(window.steps, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_TRUE(window.visible());
}

TEST(Tray, QuitWaitsAtTheExitGateThenEndsWithZero) {
  FakeApp f;
  ASSERT_TRUE(build_tray(*f.app));
  std::promise<void> run_finished;
  std::shared_future<void> finished = run_finished.get_future().share();
  f.app->set_exit_gate({.busy = [finished] { return true; },
                        .pass =
                            [finished] {
                              finished.wait();
                              return std::shared_ptr<void>();
                            }});
  f.fake->spec.handlers.on_tray_menu("quit");
  EXPECT_TRUE(f.fake->main_window.visible()) << "the window shows the run that goes on";
  auto ended = f.ended.get_future();
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "not while the run goes on";
  f.fake->spec.handlers.on_tray_menu("quit");  // a second quit changes nothing
  run_finished.set_value();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(ended.get(), 0);
}

// A gate that never opens, as a run that does not end before the system's log-off.
TEST(Tray, ABoundedExitEndsWhenItsLimitPassesEvenIfTheRunGoesOn) {
  const struct {
    const char* name;
    bool unbounded_first;  // an ordinary quit came first; the bounded request shortens it
  } cases[] = {{"bounded", false}, {"quit, then bounded", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp f;
    auto never = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = never->get_future().share();
    f.app->set_exit_gate({.busy = [] { return true; },
                          .pass =
                              [open] {
                                open.wait();
                                return std::shared_ptr<void>();
                              }});
    auto ended = f.ended.get_future();
    if (c.unbounded_first) {
      f.app->exit(0);
      EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    }
    f.app->exit(0, std::chrono::milliseconds(20));
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(ended.get(), 0);
    never->set_value();  // lets the gate's thread go
  }
}

}  // namespace
}  // namespace morvik::shell
