#include "brokers/okx/errors.h"

#include <gtest/gtest.h>

#include "brokers/okx/key_registration_error.h"

namespace morvik::brokers::okx {
namespace {

const TransportError kTimeout = TransportError::http("Operation timed out after 300 milliseconds");

TEST(ErrorTextTest, EveryVariantShowsItsSentence) {
  struct Case {
    std::string shown;
    std::string expected;
  };
  const Case cases[] = {
      {kTimeout.text(), "HTTP 전송 실패: Operation timed out after 300 milliseconds"},
      {OkxError(kTimeout).text(),
       "HTTP 전송 오류: HTTP 전송 실패: Operation timed out after 300 milliseconds"},
      {OkxError::http(503, "busy").text(), "거래소 응답 HTTP 503: busy"},
      // An answer without a body (a request the exchange's front refused, a passphrase of
      // thousands of characters in its header): nothing dangles after a colon.
      {OkxError::http(400, "").text(), "거래소 응답 HTTP 400 (거래소가 이유를 보내지 않음)"},
      {OkxError::http(503, " \r\n").text(), "거래소 응답 HTTP 503 (거래소가 이유를 보내지 않음)"},
      {BrokerError(BrokerError::Http{503, ""}).text(),
       "브로커 HTTP 오류 503 (거래소가 이유를 보내지 않음)"},
      {KeyRegistrationError(OkxError::http(400, "")).text(),
       "거래소 응답 HTTP 400 (거래소가 이유를 보내지 않음)"},
      {OkxError::api("51001", "Instrument ID does not exist").text(),
       "거래소 API 오류 code=51001: Instrument ID does not exist"},
      {OkxError::format("code 필드 없음").text(), "거래소 응답 형식 오류: code 필드 없음"},
      {BrokerError::fill_readback("order data 비어 있음").text(),
       "브로커 체결 되읽기 실패: order data 비어 있음"},
      {BrokerError(BrokerError::Transport{kTimeout}).text(),
       "브로커 전송 오류: HTTP 전송 실패: Operation timed out after 300 milliseconds"},
      {BrokerError(BrokerError::Http{401, R"({"code":"50110"})"}).text(),
       "브로커 HTTP 오류 401: code=50110"},
      {BrokerError(BrokerError::Api{"51008", "Insufficient balance"}).text(),
       "브로커 API 오류 code=51008: Insufficient balance"},
      {BrokerError::format("books data 비어 있음").text(),
       "브로커 응답 형식 오류: books data 비어 있음"},
      {BrokerError::not_submitted("사전점검되지 않은 종목: AAPL").text(),
       "주문 준비 실패(주문 미접수): 사전점검되지 않은 종목: AAPL"},
      {BrokerError::all_rejected("AAPL: x; MSFT: y").text(),
       "주문 전부 거부(접수 0건): AAPL: x; MSFT: y"},
      {KeyRegistrationError(KeyRegistrationError::WithdrawPermission{"trade,withdraw"}).text(),
       "출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=trade,withdraw)"},
      {KeyRegistrationError(KeyRegistrationError::NoTradePermission{"read_only"}).text(),
       "trade 권한이 없는 읽기 전용 키는 등록 불가 — 거부 (perm=read_only)"},
      {KeyRegistrationError(kTimeout).text(),
       "HTTP 전송 오류: HTTP 전송 실패: Operation timed out after 300 milliseconds"},
      {KeyRegistrationError(OkxError::http(401, "denied")).text(), "거래소 응답 HTTP 401: denied"},
      {KeyRegistrationError(OkxError::api("50111", "Invalid OK-ACCESS-KEY")).text(),
       "거래소 API 오류 code=50111: Invalid OK-ACCESS-KEY"},
      {KeyRegistrationError(OkxError::format("perm 비어 있음")).text(),
       "거래소 응답 형식 오류: perm 비어 있음"},
      {KeyRegistrationError(KeychainError(KeychainError::Store{"locked"})).text(),
       "키체인 오류: 키체인 저장 실패: locked"},
      {KeychainError(KeychainError::Serialize{"bad"}).text(), "키체인 데이터 직렬화 실패: bad"},
      {KeychainError(KeychainError::Access{"denied"}).text(), "키체인 접근 오류: denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected);
}

// What reaches the user of an answer's body: words, never markup or a JSON record, and the
// exchange's code kept (the core and the page look for 50110 in the text).
TEST(ErrorTextTest, AnHttpBodyIsShownInWords) {
  struct Case {
    std::string shown;
    std::string expected;
  };
  const Case cases[] = {
      {BrokerError(BrokerError::Http{503, "<html>503 Service Unavailable</html>"}).text(),
       "브로커 HTTP 오류 503: Service Unavailable"},
      {OkxError::http(502,
                      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center>"
                      "<h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>")
           .text(),
       "거래소 응답 HTTP 502: Bad Gateway"},
      {KeyRegistrationError(
           OkxError::http(401, R"({"code":"50111","data":[],"msg":"Invalid OK-ACCESS-KEY"})"))
           .text(),
       "거래소 응답 HTTP 401: Invalid OK-ACCESS-KEY (code=50111)"},
      {BrokerError(BrokerError::Http{401,
                                     R"({"msg":"Your IP 203.0.113.7 is not included","code":"5)"
                                     R"(0110"})"})
           .text(),
       "브로커 HTTP 오류 401: Your IP 203.0.113.7 is not included (code=50110)"},
      // Cut at 200 characters by the client: what can be read is still read.
      {OkxError::http(401, R"({"code":"50105","data":[],"msg":"Invalid OK-ACCESS-PASSPH)").text(),
       "거래소 응답 HTTP 401: Invalid OK-ACCESS-PASSPH (code=50105)"},
      {OkxError::http(500, "<html><body><script>var a = '<b>';</script></body></html>").text(),
       "거래소 응답 HTTP 500 (거래소가 이유를 보내지 않음)"},
      {OkxError::http(500, R"({"data":[]})").text(),
       "거래소 응답 HTTP 500 (거래소가 이유를 보내지 않음)"},
      {OkxError::http(429, "Too Many\r\n  Requests").text(),
       "거래소 응답 HTTP 429: Too Many Requests"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected);
}

TEST(ErrorConversionTest, OkxErrorBecomesTheBrokerVariantOfTheSameName) {
  EXPECT_EQ(BrokerError(OkxError(kTimeout)), BrokerError(BrokerError::Transport{kTimeout}));
  EXPECT_EQ(BrokerError(OkxError::http(404, "nf")), BrokerError(BrokerError::Http{404, "nf"}));
  EXPECT_EQ(BrokerError(OkxError::api("1", "m")), BrokerError(BrokerError::Api{"1", "m"}));
  EXPECT_EQ(BrokerError(OkxError::format("f")), BrokerError::format("f"));
}

TEST(ErrorConversionTest, OkxErrorBecomesTheRegistrationVariantOfTheSameName) {
  EXPECT_EQ(KeyRegistrationError(OkxError(kTimeout)),
            KeyRegistrationError(KeyRegistrationError::Transport{kTimeout}));
  EXPECT_EQ(KeyRegistrationError(OkxError::http(404, "nf")),
            KeyRegistrationError(KeyRegistrationError::Http{404, "nf"}));
  EXPECT_EQ(KeyRegistrationError(OkxError::api("1", "m")),
            KeyRegistrationError(KeyRegistrationError::Api{"1", "m"}));
  EXPECT_EQ(KeyRegistrationError(OkxError::format("f")),
            KeyRegistrationError(KeyRegistrationError::Format{"f"}));
}

}  // namespace
}  // namespace morvik::brokers::okx
