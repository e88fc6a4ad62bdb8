/*
 * Calls the page host's decisions directly with text, so no web view is needed. Request addresses,
 * navigations and message sources run through tables shared in the test namespace, while decoding,
 * token checks, message parsing and reply encoding use values written here. Each loop traces the
 * case at hand, so a failure shows which row broke. No state passes from one test to another.
 */
#include "platform/host/page_host_policy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/testing/page_host_cases.h"

namespace morvik::platform {
namespace {

using test::kCaseScheme;

TEST(PageHostPolicy, SchemeRequestsAreServedOnlyForSafePathsOfTheApp) {
  for (const auto& c : test::scheme_cases()) {
    SCOPED_TRACE(c.uri);
    auto answer = answer_scheme_request(c.uri, kCaseScheme, test::serve_case_files);
    // The status picks which side of the answer may be read: the ASSERT in each branch stops the
    // test before body or error() is touched on the wrong side.
    if (c.status == 200) {
      ASSERT_TRUE(answer.has_value()) << answer.error().reason;
      EXPECT_FALSE(answer->body.empty());
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().status, c.status);
      EXPECT_FALSE(answer.error().reason.empty());
    }
  }
}

TEST(PageHostPolicy, TheServedPathIsDecodedWithoutQueryOrFragment) {
  // An escaped "/" is refused inside a path, so the %2f in the query passes only if query and
  // fragment are cut off before the escapes are judged.
  EXPECT_EQ(scheme_request_path("morvik://app/dir/a%20b.js?x=%2f#y", "morvik").value(),
            "/dir/a b.js");
  EXPECT_EQ(scheme_request_path("MORVIK://APP/index.html", "morvik").value(), "/index.html");
  // A handler that would answer anything still never sees a refused path.
  bool asked = false;
  auto any = [&asked](std::string_view) -> std::optional<SchemeFile> {
    asked = true;
    return SchemeFile{"text/plain", "x"};
  };
  // %2e decodes to a dot, so both segments become ".." and the refusal has to come after decoding
  // but before the handler is asked.
  EXPECT_FALSE(answer_scheme_request("morvik://app/%2e%2e/%2e%2e/secret", "morvik", any));
  EXPECT_FALSE(asked);
  // An empty scheme matches no address, not even a well-formed one.
  EXPECT_FALSE(scheme_request_path("morvik://app/index.html", ""));
}

TEST(PageHostPolicy, OnlyTheAppsOwnPagesMayBeNavigatedTo) {
  for (const auto& c : test::navigation_cases()) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(navigation_allowed(c.uri, kCaseScheme), c.allowed);
  }
  EXPECT_EQ(app_url("morvik", "/index.html"), "morvik://app/index.html");
  EXPECT_EQ(app_url("morvik", "index.html"), "morvik://app/index.html");
  // Ties the two functions together: an address built by app_url has to pass the navigation rule,
  // or the host could not open its own page.
  EXPECT_TRUE(navigation_allowed(app_url("morvik", "/index.html"), "morvik"));
}

TEST(PageHostPolicy, OnlyTheTopFrameOfTheAppsPageWithTheTokenIsLocalUi) {
  const BridgeMessage message{.token = "secret-token", .id = 1, .body = "{}"};
  for (const auto& c : test::source_cases()) {
    SCOPED_TRACE(c.source + (c.top_frame ? " (top)" : " (frame)"));
    EXPECT_EQ(is_local_ui_source(c.source, kCaseScheme, c.top_frame), c.local_ui);
    // The token is right here, so the verdict depends on the source and frame alone and must equal
    // the one above.
    EXPECT_EQ(is_local_ui_call(message, "secret-token", c.source, kCaseScheme, c.top_frame),
              c.local_ui);
  }
  const BridgeMessage forged{.token = "guessed", .id = 1, .body = "{}"};
  EXPECT_FALSE(
      is_local_ui_call(forged, "secret-token", "morvik://app/index.html", kCaseScheme, true));
  // Two equal but empty tokens must not count as a match, or a host without a token would accept a
  // message without one.
  const BridgeMessage empty{.token = "", .id = 1, .body = "{}"};
  EXPECT_FALSE(is_local_ui_call(empty, "", "morvik://app/index.html", kCaseScheme, true));
}

TEST(PageHostPolicy, BridgeMessagesAreReadOnlyInTheirOneShape) {
  auto good = parse_bridge_message(R"({"t":"tok","id":7,"body":"{\"cmd\":\"get_app_state\"}"})");
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->token, "tok");
  EXPECT_EQ(good->id, 7u);
  EXPECT_EQ(good->body, R"({"cmd":"get_app_state"})");
  // 2^53 is the largest id accepted; 2^53 + 1 is among the refused texts below. The empty token
  // and body pass because parsing checks the shape only, and the token is judged later by
  // is_local_ui_call.
  EXPECT_EQ(parse_bridge_message(R"({"t":"","id":9007199254740992,"body":""})")->id,
            uint64_t{1} << 53);

  const std::string deep =
      "{\"t\":\"x\",\"id\":1,\"body\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The body alone fills the limit exactly, so the JSON around it pushes the text over.
  const std::string oversized =
      R"({"t":"x","id":1,"body":")" + std::string(kBridgeMessageMaxBytes, 'a') + "\"}";
  const std::vector<std::string> bad{
      "",
      "not json",
      "[]",
      "\"text\"",
      R"({"t":"x","id":1})",
      R"({"t":"x","id":1,"body":"","more":1})",
      R"({"t":"x","id":-1,"body":""})",
      R"({"t":"x","id":1.5,"body":""})",
      R"({"t":"x","id":"1","body":""})",
      R"({"t":"x","id":9007199254740993,"body":""})",
      R"({"t":1,"id":1,"body":""})",
      R"({"t":"x","id":1,"body":{"cmd":"get_app_state"}})",
      R"({"t":"x","id":1,"body":""} trailing)",
      deep,
      oversized,
  };
  for (const std::string& text : bad) {
    // Cut to 80 bytes, since the deep and oversized texts would flood the log.
    SCOPED_TRACE(text.substr(0, 80));
    auto parsed = parse_bridge_message(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_FALSE(parsed.error().empty());
  }
}

TEST(PageHostPolicy, RepliesCarryTheCallsIdWithTheValueOrThePlainErrorText) {
  struct ReplyCase {
    std::string encoded;
    nlohmann::json expected;
  };
  const std::vector<ReplyCase> cases{
      {encode_bridge_reply(3, R"({"state":"idle"})"), {{"id", 3}, {"value", {{"state", "idle"}}}}},
      {encode_bridge_reply(4, "null"), {{"id", 4}, {"value", nullptr}}},
      {encode_bridge_reply(5, "not json"), {{"id", 5}, {"error", "응답이 올바른 JSON이 아님"}}},
      {encode_bridge_error(6, "코어 오류: \"따옴표\"\n줄"),
       {{"id", 6}, {"error", "코어 오류: \"따옴표\"\n줄"}}},
      {encode_bridge_error(7, std::string("bad \xff byte")),
       {{"id", 7}, {"error", "bad \uFFFD byte"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    // Compared as parsed JSON, so key order and the style of escaping do not matter. The parse
    // also proves that quotes, line breaks and the invalid byte 0xff left the reply readable.
    EXPECT_EQ(nlohmann::json::parse(c.encoded), c.expected);
  }
}

}  // namespace
}  // namespace morvik::platform
