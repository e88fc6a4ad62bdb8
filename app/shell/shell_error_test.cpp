#include "app/shell/shell_error.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace morvik::shell {
namespace {

// The page sees only the reply: the display text as one JSON string.
TEST(ShellError, EachVariantRepliesWithItsFixedText) {
  const std::pair<ShellError, std::string> cases[] = {
      {ShellError::core("저장소: x"), "코어 오류: 저장소: x"},
      {ShellError::lock_poisoned(), "코어 잠금 실패(상태 경합)"},
      {ShellError::notification("n"), "알림 전송 실패: n"},
      {ShellError::autostart("a"), "자동실행 설정 실패: a"},
      {ShellError::init("i"), "셸 초기화 실패: i"},
      {ShellError::settings("settings.json 읽기 실패: os"),
       "셸 설정 저장/조회 오류: settings.json 읽기 실패: os"},
      {ShellError::key("k"), "키 등록/폐기 오류: k"},
      {ShellError::public_ip("p"), "공인 IP 확인 실패: p"},
      {ShellError::feedback("f"), "문의/버그 신고 전송 실패: f"},
      {ShellError::unconfigured(std::string(kUnconfiguredRun)),
       "설정이 완료되지 않음 — 서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다"},
      {ShellError::unconfigured(std::string(kUnconfiguredCurve)),
       "설정이 완료되지 않음 — 구독 인증 후 곡선을 볼 수 있습니다."},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.text(), text);
    EXPECT_EQ(Json::parse(error.reply_json()), Json(text));
  }
  EXPECT_EQ(ShellError::lock_poisoned().reply_json(), "\"코어 잠금 실패(상태 경합)\"");
}

TEST(ShellError, CarriedTextIsInsertedUnchangedAndEscapedInTheReply) {
  const ShellError e = ShellError::core("say \"hi\" \\ path\nnext\tline");
  EXPECT_EQ(e.text(), "코어 오류: say \"hi\" \\ path\nnext\tline");
  EXPECT_EQ(e.reply_json(), R"("코어 오류: say \"hi\" \\ path\nnext\tline")");
  // A byte that is not UTF-8 cannot break the reply.
  EXPECT_TRUE(Json::accept(ShellError::settings("bad \xff byte").reply_json()));
}

TEST(ShellError, ConversionsCarryTheLowerErrorsDisplayText) {
  EXPECT_EQ(shell_error_from_core(core::CoreError::unrecovered_intent()).text(),
            "코어 오류: 미복구 실행 의도 존재 — 대조 복구 전까지 신규 주문 금지 (S2·D2)");
  const brokers::okx::KeyRegistrationError key =
      brokers::okx::KeyRegistrationError::WithdrawPermission{"read_only,withdraw"};
  EXPECT_EQ(shell_error_from_key(key).text(),
            "키 등록/폐기 오류: 출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 "
            "(perm=read_only,withdraw)");
  const platform::CredentialStoreError store{platform::CredentialStoreError::Kind::InvalidName,
                                             "이름 거부"};
  EXPECT_EQ(keychain_entry_error(store), ShellError::settings("키체인 진입 실패: 이름 거부"));
}

TEST(ShellError, DebugFormNamesTheVariant) {
  EXPECT_EQ(ShellError::lock_poisoned().debug(), "LockPoisoned");
  EXPECT_EQ(ShellError::unconfigured("x").debug(), "Unconfigured(\"x\")");
  EXPECT_EQ(ShellError::public_ip("a\"b").debug(), "PublicIp(\"a\\\"b\")");
}

}  // namespace
}  // namespace morvik::shell
