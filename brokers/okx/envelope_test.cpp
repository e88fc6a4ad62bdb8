#include "brokers/okx/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"

namespace morvik::brokers::okx {
namespace {

using testing::StartsWith;

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

OkxError::Format format_of(const OkxError& e) {
  const auto* f = e.get<OkxError::Format>();
  return f ? *f : OkxError::Format{"<not a format error: " + e.text() + ">"};
}

TEST(ParseEnvelopeTest, FollowsTheRulesInOrder) {
  struct Case {
    std::string body;
    std::optional<OkxError> error;  // nullopt: success
    size_t data_size = 0;
  };
  const Case cases[] = {
      {R"({"code":"0","data":[]})", std::nullopt, 0},
      {R"({"code":"0","msg":"","data":[{"a":"1"},{"b":"2"}]})", std::nullopt, 2},
      {R"({"code":0,"data":[]})", OkxError::format("code 필드 없음")},
      {R"({"data":[]})", OkxError::format("code 필드 없음")},
      {R"({"code":null,"msg":"x"})", OkxError::format("code 필드 없음")},
      {R"(["code","0"])", OkxError::format("code 필드 없음")},
      {R"("0")", OkxError::format("code 필드 없음")},
      {R"({"code":"0","data":{}})", OkxError::format("data 배열 없음")},
      {R"({"code":"0"})", OkxError::format("data 배열 없음")},
      {R"({"code":"0","data":"[]"})", OkxError::format("data 배열 없음")},
      {R"({"code":"51001"})", OkxError::api("51001", "")},
      {R"({"code":"51001","msg":7,"data":{}})", OkxError::api("51001", "")},
      {R"({"code":"50110","msg":"IP not allowed","data":[]})",
       OkxError::api("50110", "IP not allowed")},
      {R"({"code":""})", OkxError::api("", "")},
      {R"({"code":" 0"})", OkxError::api(" 0", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_envelope(c.body);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->size(), c.data_size);
    }
  }
}

TEST(ParseEnvelopeTest, MalformedBodiesAreFormatErrorsWithReadableText) {
  std::string invalid_utf8 = R"({"code":"0","data":[{"ccy":")";
  invalid_utf8 += "\xFF\xFE";
  invalid_utf8 += R"("}]})";
  const std::string bodies[] = {
      "",
      "<html>502 Bad Gateway</html>",
      R"({"code":"0","data":[]} trailing)",
      R"({"code":"0","data":[)",
      invalid_utf8,
      repeat("[", 200) + repeat("]", 200),                               // nesting past 128
      R"({"code":"0","data":[)" + repeat(R"({"ccy":"USDT"},)", 200000),  // 3 MB, unterminated
  };
  for (const auto& body : bodies) {
    auto r = parse_envelope(body);
    ASSERT_FALSE(r);
    const std::string text = format_of(r.error()).text;
    EXPECT_THAT(text, StartsWith("JSON 파싱: ")) << body.substr(0, 40);
    EXPECT_TRUE(utf8_valid(r.error().text()));
  }
}

TEST(ParseEnvelopeTest, LargeWellFormedReplyIsRead) {
  const std::string body =
      R"({"code":"0","data":[)" + repeat(R"({"ccy":"USDT"},)", 100000) + R"({"ccy":"X"}]})";
  auto r = parse_envelope(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 100001u);
}

TEST(CheckHttpStatusTest, OnlyStatus200GivesTheBody) {
  EXPECT_EQ(check_http_status({200, "body"}), "body");
  for (uint16_t status : {201, 204, 301, 400, 401, 404, 429, 500, 503}) {
    auto r = check_http_status({status, R"({"code":"0","data":[]})"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OkxError::http(status, R"({"code":"0","data":[]})"));
  }
}

TEST(CheckHttpStatusTest, KeepsTheFirst200CharactersWhole) {
  const std::string korean = repeat("가", 300);  // 900 bytes
  auto r = check_http_status({500, korean});
  ASSERT_FALSE(r);
  const auto* http = r.error().get<OkxError::Http>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->body, repeat("가", 200));
  EXPECT_EQ(check_http_status({502, "short"}).error(), OkxError::http(502, "short"));
}

TEST(CheckHttpStatusTest, BytesThatAreNotUtf8AreShownAsReplacementCharacters) {
  auto r = check_http_status({400, "ab\xFF\xC3(cd"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), OkxError::http(400, "ab\xEF\xBF\xBD\xEF\xBF\xBD(cd"));
}

TEST(CheckPublicResponseTest, ReadsTheEnvelopeOnlyWith200) {
  EXPECT_EQ(check_public_response({200, R"({"code":"0","data":[1]})"})->size(), 1u);
  EXPECT_EQ(check_public_response({200, R"({"code":"51001","msg":"m"})"}).error(),
            OkxError::api("51001", "m"));
  EXPECT_EQ(check_public_response({404, R"({"code":"51001","msg":"m"})"}).error(),
            OkxError::http(404, R"({"code":"51001","msg":"m"})"));
}

TEST(FieldTest, StringFieldNeedsANonEmptyString) {
  const Json entry = Json::parse(R"({"s":"x","e":"","n":3,"z":null,"a":["x"],"o":{}})");
  EXPECT_EQ(string_field(entry, "s"), "x");
  for (const char* name : {"e", "n", "z", "a", "o", "missing"}) {
    EXPECT_EQ(string_field(entry, name).error(),
              OkxError::format(std::string(name) + " 필드 없음"));
  }
  EXPECT_EQ(string_field(Json::parse(R"(["s"])"), "s").error(), OkxError::format("s 필드 없음"));
  EXPECT_EQ(string_field(Json("text"), "s").error(), OkxError::format("s 필드 없음"));
}

TEST(FieldTest, DecimalFieldReadsExchangeNumbers) {
  struct Case {
    const char* json;
    std::optional<const char*> value;  // decimal_text of the result
    const char* error = nullptr;
  };
  const Case cases[] = {
      {R"("0.00010000")", "0.0001"},
      {R"("12.5")", "12.5"},
      {R"("-3")", "-3"},
      {R"("1E-28")", "0.0000000000000000000000000001"},
      {R"("2.5E3")", "2500"},
      {R"("1e-8")", "0.00000001"},
      {R"("79228162514264337593543950335")", "79228162514264337593543950335"},
      {R"("79228162514264337593543950336")", std::nullopt, "v 파싱 불가"},  // past 96 bits
      {R"("1e29")", std::nullopt, "v 파싱 불가"},
      {R"("1e-29")", std::nullopt, "v 파싱 불가"},
      {R"("abc")", std::nullopt, "v 파싱 불가"},
      {R"("1.2.3")", std::nullopt, "v 파싱 불가"},
      {R"(" 1")", std::nullopt, "v 파싱 불가"},
      {R"("NaN")", std::nullopt, "v 파싱 불가"},
      {R"("")", std::nullopt, "v 필드 없음"},
      {"1.5", std::nullopt, "v 필드 없음"},
      {"null", std::nullopt, "v 필드 없음"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Json entry;
    entry["v"] = Json::parse(c.json);
    auto r = decimal_field(entry, "v");
    if (c.value) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(decimal_text(*r), *c.value);
      EXPECT_EQ(optional_decimal_field(entry, "v"), *r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), OkxError::format(c.error));
      EXPECT_EQ(optional_decimal_field(entry, "v"), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace morvik::brokers::okx
