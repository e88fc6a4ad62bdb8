// The GTK host held to the page hosts' table of cases, through a real page: each request of the
// app's scheme that a page can send is served exactly when the table says so, each navigation the
// table refuses leaves the page where it was, and a call's answer reaches its promise. The same
// page also runs the WebView2 host's bridge script over a stand-in for chrome.webview: its
// promises settle as the GTK bridge's do.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/testing/log_capture.h"
#include "platform/desktop.h"
#include "platform/host/page_host_policy.h"
#include "platform/testing/desktop/desktop_session.h"
#include "platform/testing/page_host_cases.h"

namespace morvik::platform {
namespace {

using test::DesktopSession;

std::string test_page() {
  nlohmann::json requests = nlohmann::json::array();
  for (const auto& c : test::scheme_cases())
    if (c.page_can_send) requests.push_back(c.uri);
  nlohmann::json navigations = nlohmann::json::array();
  for (const auto& c : test::navigation_cases())
    if (!c.allowed && c.uri.starts_with("http")) navigations.push_back(c.uri);
  const std::string webview2 =
      nlohmann::json(webview2_bridge_script(test::kCaseScheme, "tok", "window.wv2Post = post;"))
          .dump();
  return R"HTML(<!doctype html><html><body><script>
const requests = )HTML" +
         requests.dump() + ";\nconst navigations = " + navigations.dump() +
         ";\nconst webview2Script = " + webview2 + R"HTML(;
// What WebView2 gives the page: postMessage of a text, and each PostWebMessageAsJson of the host
// as a 'message' event whose data is the parsed JSON. This one answers as the host does, after a
// stray answer of a call nobody made.
async function webview2Bridge() {
  const listeners = [];
  const sent = [];
  window.chrome = { webview: {
    postMessage(text) {
      const call = JSON.parse(text);
      sent.push(call);
      const answer = call.body === 'fail' ? { id: call.id, error: '거부됨: 평문' }
                                          : { id: call.id, value: { echo: call.body } };
      setTimeout(() => {
        for (const l of listeners) l({ data: { id: 999, value: 'stray' } });
        for (const l of listeners) l({ data: answer });
      }, 0);
    },
    addEventListener(type, listener) { if (type === 'message') listeners.push(listener); },
  } };
  (0, eval)(webview2Script);
  const resolved = await window.wv2Post('hello');
  let rejected = '';
  try { await window.wv2Post('fail'); } catch (e) { rejected = e; }
  return { resolved, rejected, tokens: sent.map((c) => c.t), ids: sent.map((c) => c.id) };
}
(async () => {
  const served = {};
  for (const uri of requests) {
    try {
      const answer = await fetch(uri);
      served[uri] = answer.ok;
    } catch (e) {
      served[uri] = false;
    }
  }
  const echoed = await testPost(JSON.stringify({ step: 'echo' }));
  let rejected = '';
  try { await testPost(JSON.stringify({ step: 'reject' })); } catch (e) { rejected = e; }
  const webview2 = await webview2Bridge();
  await testPost(JSON.stringify({ step: 'results', served, echoed, rejected, webview2 }));
  for (const uri of navigations) location.href = uri;
  setTimeout(() => testPost(JSON.stringify({ step: 'still-here', url: location.href })), 700);
})();
</script></body></html>)HTML";
}

TEST(GtkPageHost, TheSchemeAndNavigationCasesOfEveryPageHostHold) {
  DesktopSession session({.keyring = false, .notification_daemon = false, .tray_host = false});
  for (const auto& [key, value] : session.environment()) ::setenv(key.c_str(), value.c_str(), 1);
  morvik::test::LogCapture log;
  std::vector<nlohmann::json> calls;
  const std::string page = test_page();
  DesktopSpec spec{
      .app_name = "MorvikTest",
      .scheme = std::string(test::kCaseScheme),
      .window = {.label = "main",
                 .title = "Morvik",
                 .width = 800,
                 .height = 600,
                 .start_path = "/index.html"},
      .serve = [&page](std::string_view path) -> std::optional<SchemeFile> {
        if (path == "/index.html") return SchemeFile{"text/html; charset=utf-8", page};
        return test::serve_case_files(path);
      },
      .page_script = "window.testPost = (text) => post(text);",
      .handlers = {.on_page_call =
                       [&](PageCall call, std::unique_ptr<PageReply> reply) {
                         auto body = nlohmann::json::parse(call.body, nullptr, false);
                         calls.push_back(body);
                         if (body.is_object() && body.value("step", "") == "reject") {
                           reply->reject("거부됨: 평문");
                         } else {
                           reply->resolve(R"({"echo":)" + call.body + "}");
                         }
                       }},
  };
  auto desktop = make_desktop(std::move(spec));
  ASSERT_TRUE(desktop) << desktop.error();

  const auto seen = [&](const std::string& step) {
    for (const auto& c : calls)
      if (c.is_object() && c.value("step", "") == step) return &c;
    return static_cast<const nlohmann::json*>(nullptr);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!seen("still-here") && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);

  const nlohmann::json* results = seen("results");
  ASSERT_TRUE(results) << log.text();
  for (const auto& c : test::scheme_cases()) {
    if (!c.page_can_send) continue;
    SCOPED_TRACE(c.uri);
    ASSERT_TRUE((*results)["served"].contains(c.uri));
    EXPECT_EQ((*results)["served"][c.uri].get<bool>(), c.status == 200);
  }
  EXPECT_EQ((*results)["echoed"], nlohmann::json({{"echo", {{"step", "echo"}}}}));
  EXPECT_EQ((*results)["rejected"], "거부됨: 평문");
  const nlohmann::json& webview2 = (*results)["webview2"];
  EXPECT_EQ(webview2["resolved"], nlohmann::json({{"echo", "hello"}}));
  EXPECT_EQ(webview2["rejected"], "거부됨: 평문");
  EXPECT_EQ(webview2["tokens"], nlohmann::json({"tok", "tok"}));
  EXPECT_EQ(webview2["ids"], nlohmann::json({1, 2}));
  const nlohmann::json* still = seen("still-here");
  ASSERT_TRUE(still) << log.text();
  EXPECT_EQ((*still)["url"], "morvik://app/index.html");
}

}  // namespace
}  // namespace morvik::platform
