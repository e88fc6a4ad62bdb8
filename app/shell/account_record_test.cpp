#include "app/shell/account_record.h"

#include <gtest/gtest.h>

namespace morvik::shell {
namespace {

TEST(AccountRecord, MaskedLabelCountsCharactersNotBytes) {
  EXPECT_EQ(mask_account_id("12345678"), "1***8");
  EXPECT_EQ(mask_account_id("12345"), "1***5");
  EXPECT_EQ(mask_account_id("1234"), "***");
  EXPECT_EQ(mask_account_id(""), "***");
  EXPECT_EQ(mask_account_id("가나다라마"), "가***마");
  EXPECT_EQ(mask_account_id("가나다라"), "***");
}

}  // namespace
}  // namespace morvik::shell
