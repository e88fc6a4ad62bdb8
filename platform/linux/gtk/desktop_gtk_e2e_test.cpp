// The GTK framework under a private session, with a page of its own: the bridge answers the top
// frame's script and nobody else, navigations away, new windows and downloads are refused, and
// the page stays where it was.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/testing/log_capture.h"
#include "platform/desktop.h"
#include "platform/testing/desktop/desktop_session.h"

namespace morvik::platform {
namespace {

using test::DesktopSession;

// The steps are awaited in order, so 'results' is sent only once the earlier answers are in. The
// move to another site comes last: the timer's 'still-here' call, 700 ms later, can arrive only
// from a document that survived it.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><body>
<iframe src="morvik://app/frame.html"></iframe>
<a id="dl" href="morvik://app/data.bin" download="data.bin">data</a>
<script>
(async () => {
  const first = await testPost('{"step":"first"}');
  let rejected = '';
  try { await testPost('{"step":"reject-me"}'); } catch (e) { rejected = e; }
  // The handler itself is visible to the page's scripts; without the bridge's token a call
  // arrives as not local and gets the refusal.
  const forged = await window.webkit.messageHandlers.morvikBridge.postMessage(
      JSON.stringify({ t: 'a guessed token', b: '{"step":"forged"}' }));
  const popup = window.open('https://example.com/');
  document.getElementById('dl').click();
  await testPost(JSON.stringify({ step: 'results', first, rejected, forged,
                                  popup: popup === null }));
  location.href = 'https://example.com/';
  setTimeout(() => testPost(JSON.stringify({ step: 'still-here', url: location.href })), 700);
})();
</script>
</body></html>)HTML";

// The bridge script is injected into the top frame only, so this frame has no testPost and must
// call the raw handler. The empty catch drops a failed call, and no one waits for its answer.
constexpr const char* kFrame = R"HTML(<!doctype html><html><body><script>
window.webkit.messageHandlers.morvikBridge.postMessage(
    JSON.stringify({ t: 'a guessed token', b: '{"step":"from-frame"}' })).catch(() => {});
</script></body></html>)HTML";

struct Call {
  bool local_ui;
  nlohmann::json body;
};

// run() is not used here. The test turns the default main context itself, so page calls reach the
// handler on this thread and `calls` needs no lock.
TEST(GtkDesktop, BridgeAnswersOnlyTheTopFrameAndTheNavigationStaysHome) {
  DesktopSession session({.keyring = false, .notification_daemon = false, .tray_host = false});
  // This must come before make_desktop(), because GTK picks its display from the environment when
  // it is initialised.
  for (const auto& [key, value] : session.environment()) ::setenv(key.c_str(), value.c_str(), 1);
  morvik::test::LogCapture log;
  std::vector<Call> calls;
  DesktopSpec spec{
      .app_name = "MorvikTest",
      .scheme = "morvik",
      .window = {.label = "main",
                 .title = "Morvik",
                 .width = 980,
                 .height = 680,
                 .maximized = true,
                 .start_path = "/index.html"},
      .serve = [](std::string_view path) -> std::optional<SchemeFile> {
        if (path == "/index.html") return SchemeFile{"text/html; charset=utf-8", kPage};
        if (path == "/frame.html") return SchemeFile{"text/html; charset=utf-8", kFrame};
        if (path == "/data.bin") return SchemeFile{"application/octet-stream", "bytes"};
        return std::nullopt;
      },
      .page_script = "window.testPost = (text) => post(text);",
      .handlers = {.on_page_call =
                       [&](PageCall call, std::unique_ptr<PageReply> reply) {
                         // With exceptions off, malformed text gives a discarded value instead of
                         // a throw, which is why later reads check is_object() first.
                         auto body = nlohmann::json::parse(call.body, nullptr, false);
                         calls.push_back({call.local_ui, body});
                         EXPECT_EQ(call.window_label, "main");
                         if (!call.local_ui) {
                           reply->reject("refused");
                         } else if (body.is_object() && body.value("step", "") == "reject-me") {
                           // The quotes and Korean letters show that the message passes through
                           // the JSON envelope unchanged.
                           reply->reject("거부됨: \"plain\" text");
                         } else {
                           // resolve() takes JSON text, not a plain string: {"step":"first"}
                           // becomes {"echo":{"step":"first"}}, which the bridge wraps under
                           // "value" and the page gets back unwrapped.
                           reply->resolve(R"({"echo":)" + call.body + "}");
                         }
                       }},
  };
  auto desktop = make_desktop(std::move(spec));
  ASSERT_TRUE(desktop) << desktop.error();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The pointer returned goes into `calls`, so it may be kept only once the loop below has stopped
  // adding to it.
  const auto seen = [&](const std::string& step) {
    for (const Call& c : calls)
      if (c.body.is_object() && c.body.value("step", "") == step) return &c;
    return static_cast<const Call*>(nullptr);
  };
  // TRUE makes each turn wait for an event instead of spinning; the deadline is checked between
  // turns.
  while (!seen("still-here") && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);

  const Call* results = seen("results");
  ASSERT_TRUE(results) << log.text();
  EXPECT_TRUE(results->local_ui);
  EXPECT_EQ(results->body["first"], nlohmann::json({{"echo", {{"step", "first"}}}}));
  EXPECT_EQ(results->body["rejected"], "거부됨: \"plain\" text");
  // The forged call bypassed the bridge script, so the page holds the raw envelope text, which has
  // to be parsed here.
  EXPECT_EQ(nlohmann::json::parse(results->body["forged"].get<std::string>()),
            nlohmann::json({{"error", "refused"}}));
  EXPECT_EQ(results->body["popup"], true);
  const Call* still = seen("still-here");
  ASSERT_TRUE(still) << log.text();
  EXPECT_EQ(still->body["url"], "morvik://app/index.html");
  // The frame's call is not awaited by the page and may be absent, so it is checked only if it
  // came.
  for (const char* step : {"forged", "from-frame"}) {
    const Call* c = seen(step);
    if (c) {
      EXPECT_FALSE(c->local_ui) << step;
    }
  }
  EXPECT_TRUE(seen("forged"));
  EXPECT_NE(log.text().find("앱 밖으로의 이동 거부: https://example.com/"), std::string::npos)
      << log.text();
  // A refused response and a cancelled download log the same words, so either path satisfies this.
  EXPECT_NE(log.text().find("내려받기 거부"), std::string::npos) << log.text();
  DesktopWindow* window = (*desktop)->window("main");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->visible());
  EXPECT_FALSE((*desktop)->window("other"));
}

}  // namespace
}  // namespace morvik::platform
