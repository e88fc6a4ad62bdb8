#include "app/core/oauth/pkce.h"

#include <gtest/gtest.h>

namespace morvik::core::oauth {
namespace {

bool is_b64url(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

TEST(PkceTest, ChallengeFollowsRfc7636) {
  // RFC 7636, appendix B.
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PkceTest, FreshValuesOfTheRightShape) {
  const PkceParams a = new_pkce();
  const PkceParams b = new_pkce();
  EXPECT_EQ(a.code_verifier.size(), 64u);
  EXPECT_EQ(a.code_challenge.size(), 43u);
  EXPECT_EQ(a.state.size(), 22u);
  EXPECT_TRUE(is_b64url(a.code_verifier.view()));
  EXPECT_TRUE(is_b64url(a.code_challenge));
  EXPECT_TRUE(is_b64url(a.state.view()));
  EXPECT_EQ(a.code_challenge, s256_challenge(a.code_verifier.view()));
  EXPECT_NE(a.code_verifier.view(), b.code_verifier.view());
  EXPECT_NE(a.state.view(), b.state.view());
  EXPECT_EQ(random_b64url(0), "");
  EXPECT_EQ(random_b64url(3).size(), 4u);
}

TEST(PkceTest, AuthorizeUrl) {
  EXPECT_EQ(percent_encode("http://127.0.0.1:54321/callback"),
            "http%3A%2F%2F127.0.0.1%3A54321%2Fcallback");
  EXPECT_EQ(percent_encode("a b&c=d~_-.é"), "a%20b%26c%3Dd~_-.%C3%A9");
  PkceParams p{SecretString("v"), "ch-al_lenge", SecretString("st_ate-1")};
  const std::string expected =
      "https://signal.example/oauth/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"
      "&code_challenge=ch-al_lenge&state=st_ate-1";
  EXPECT_EQ(authorize_url("https://signal.example", "http://127.0.0.1:5/callback", p), expected);
  EXPECT_EQ(authorize_url("https://signal.example///", "http://127.0.0.1:5/callback", p), expected);
}

}  // namespace
}  // namespace morvik::core::oauth
