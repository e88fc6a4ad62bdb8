#include "platform/update/minisign.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "platform/testing/minisign_signer.h"

namespace morvik::platform {
namespace {

using test::MinisignSigner;

// Replaces line `index` (0-based) of a four-line signature file.
std::string with_line(const std::string& file, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = file.find('\n', start)) != std::string::npos; start = at + 1)
    lines.push_back(file.substr(start, at - start));
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string line_of(const std::string& file, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

TEST(Minisign, VerifiesBothAlgorithmsAndRefusesEveryAlteration) {
  MinisignSigner signer;
  const auto key = parse_minisign_public_key(signer.public_key_base64());
  ASSERT_TRUE(key) << key.error();
  const std::string package = "the new program's bytes";
  const std::string prehashed = signer.sign(as_bytes(package), "release 0.3.8", true);
  const std::string legacy = signer.sign(as_bytes(package), "release 0.3.8", false);
  EXPECT_TRUE(minisign_verify(*key, prehashed, as_bytes(package)));
  EXPECT_TRUE(minisign_verify(*key, legacy, as_bytes(package)));

  // The signature line with its algorithm, key id and signature bytes.
  auto sig = *base64_standard_decode(line_of(prehashed, 1));
  auto other_id = sig;
  other_id[2] ^= 1;
  auto other_alg = sig;
  other_alg[1] = 'X';
  auto flipped = sig;
  flipped[20] ^= 0x40;

  const struct {
    const char* what;
    std::string signature;
    std::string message;
  } refused[] = {
      {"message changed", prehashed, package + "!"},
      {"message truncated", prehashed, package.substr(0, 10)},
      {"other key id", with_line(prehashed, 1, base64_standard(other_id)), package},
      {"unknown algorithm", with_line(prehashed, 1, base64_standard(other_alg)), package},
      {"signature bytes changed", with_line(prehashed, 1, base64_standard(flipped)), package},
      {"trusted comment changed", with_line(prehashed, 2, "trusted comment: release 9.9.9"),
       package},
      {"global signature of another file", with_line(prehashed, 3, line_of(legacy, 3)), package},
      {"not four lines", "untrusted comment: x\n", package},
      {"empty", "", package},
      {"signature line not base64", with_line(prehashed, 1, "!!!"), package},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(minisign_verify(*key, c.signature, as_bytes(c.message))) << c.what;

  // Another key with the same id still fails on the signature itself.
  MinisignSigner impostor;
  impostor.key_id = signer.key_id;
  EXPECT_FALSE(minisign_verify(*key, impostor.sign(as_bytes(package)), as_bytes(package)));
}

// The trusted comment is read from the file alone, before the package is there, and only once
// the global signature over it holds.
TEST(Minisign, TrustedCommentIsGivenOnlyWhenItsSignatureHolds) {
  MinisignSigner signer;
  const auto key = parse_minisign_public_key(signer.public_key_base64());
  ASSERT_TRUE(key) << key.error();
  const std::string file = signer.sign(as_bytes("package"), "version:0.3.8 target:linux-x86_64");
  auto comment = minisign_trusted_comment(*key, file);
  ASSERT_TRUE(comment) << comment.error();
  EXPECT_EQ(*comment, "version:0.3.8 target:linux-x86_64");

  MinisignSigner other;
  for (const std::string& bad :
       {with_line(file, 2, "trusted comment: version:9.9.9 target:linux-x86_64"),
        other.sign(as_bytes("package"), "version:0.3.8 target:linux-x86_64"),
        with_line(file, 3, line_of(signer.sign(as_bytes("package"), "x"), 3)), std::string()})
    EXPECT_FALSE(minisign_trusted_comment(*key, bad)) << bad;
}

TEST(Minisign, PublicKeyFileMustBeTheTwoLineForm) {
  MinisignSigner signer;
  const std::string file = [&] {
    auto bytes = *base64_standard_decode(signer.public_key_base64());
    return std::string(bytes.begin(), bytes.end());
  }();
  const std::string key_line = file.substr(file.find('\n') + 1, file.size() - file.find('\n') - 2);
  for (const std::string& bad :
       {std::string("not base64 at all!"), base64_standard(as_bytes(key_line)),
        base64_standard(as_bytes("untrusted comment: x\nAAAA\n")), std::string("")})
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
}

}  // namespace
}  // namespace morvik::platform
