#include "base/reply_text.h"

#include <gtest/gtest.h>

#include <string>

namespace morvik {
namespace {

TEST(ReadableReplyBodyTest, MarkupAndRecordsBecomeWords) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {" \r\n\t", ""},
      {"busy", "busy"},
      {"Service\r\n   Unavailable ", "Service Unavailable"},
      // HTML: the title when there is one, else the text without tags, scripts or styles.
      {"<html>503 Service Unavailable</html>", "503 Service Unavailable"},
      {"<!DOCTYPE html><html><head><TITLE>502 Bad Gateway</TITLE><style>h1{color:red}</style>"
       "</head><body><h1>502 Bad Gateway</h1><hr>nginx</body></html>",
       "502 Bad Gateway"},
      {"<html><body><h1>Maintenance</h1><p>Back&nbsp;soon &amp; thanks</p></body></html>",
       "Maintenance Back soon & thanks"},
      {"<html><script>alert('<x>')</script><!-- note <b> --><p>down</p>", "down"},
      {"<html><body><p>cut off at 200 chars <a hre", "cut off at 200 chars"},
      {"<html><body></body></html>", ""},
      // JSON: the message and the code; a record cut short is read as far as it goes.
      {R"({"code":"50111","data":[],"msg":"Invalid OK-ACCESS-KEY"})",
       "Invalid OK-ACCESS-KEY (code=50111)"},
      {R"({"msg":"","code":"50110"})", "code=50110"},
      {R"({"code":50001,"msg":"Service temporarily unavailable"})",
       "Service temporarily unavailable (code=50001)"},
      {R"({"error":"invalid_grant","error_description":"token expired"})", "token expired"},
      {R"({"message":"Not Found"})", "Not Found"},
      {R"({"code":"50105","data":[],"msg":"Invalid OK-ACCESS-PASS)",
       "Invalid OK-ACCESS-PASS (code=50105)"},
      {R"({"data":[{"x":1}]})", ""},
      {"[1,2]", ""},
      // Bytes that are not UTF-8 never reach the page as they are.
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(readable_reply_body(c.body), c.expected) << c.body;
}

}  // namespace
}  // namespace morvik
