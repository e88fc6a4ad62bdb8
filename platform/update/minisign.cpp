#include "platform/update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/crypto.h"

namespace morvik::platform {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::optional<Bytes> decode_line(std::string_view line, size_t expected_size) {
  auto bytes = base64_standard_decode(line);
  if (!bytes || bytes->size() != expected_size) return std::nullopt;
  return bytes;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(
    std::string_view base64_of_file) {
  const auto file = base64_standard_decode(base64_of_file);
  if (!file) return std::unexpected("공개키가 base64가 아님");
  const std::string text(file->begin(), file->end());
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected("공개키 파일 형식이 아님(주석 줄과 키 줄)");
  const auto key = decode_line(lines[1], 42);
  if (!key || (*key)[0] != 'E' || (*key)[1] != 'd') return std::unexpected("공개키 줄 형식 오류");
  MinisignPublicKey out;
  std::copy_n(key->begin() + 2, 8, out.key_id.begin());
  std::copy_n(key->begin() + 10, 32, out.key.begin());
  if (!ed25519_public_key_valid(out.key))
    return std::unexpected("공개키가 올바른 Ed25519 키가 아님");
  return out;
}

namespace {

// The parts of a .minisig file whose form and key id are right.
struct SignatureFile {
  bool prehashed = false;
  std::array<uint8_t, 64> signature{};
  std::string_view trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

std::expected<SignatureFile, std::string> parse_signature_file(const MinisignPublicKey& public_key,
                                                               std::string_view signature_file) {
  const auto lines = lines_of(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected("서명 파일 형식 오류");
  const auto signature = decode_line(lines[1], 74);
  const auto global = decode_line(lines[3], 64);
  if (!signature || !global) return std::unexpected("서명 줄 형식 오류");
  const uint8_t a0 = (*signature)[0];
  const uint8_t a1 = (*signature)[1];
  SignatureFile out;
  out.prehashed = a0 == 'E' && a1 == 'D';
  if (!out.prehashed && !(a0 == 'E' && a1 == 'd'))
    return std::unexpected("알 수 없는 서명 알고리즘");
  if (!std::equal(public_key.key_id.begin(), public_key.key_id.end(), signature->begin() + 2))
    return std::unexpected("서명한 키가 설정된 공개키와 다름(키 ID 불일치)");
  std::copy_n(signature->begin() + 10, 64, out.signature.begin());
  out.trusted_comment = lines[2].substr(kTrusted.size());
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

// The global signature covers the package signature followed by the trusted comment.
bool trusted_comment_verifies(const MinisignPublicKey& public_key, const SignatureFile& file) {
  std::vector<uint8_t> global_message(file.signature.begin(), file.signature.end());
  global_message.insert(global_message.end(), file.trusted_comment.begin(),
                        file.trusted_comment.end());
  return ed25519_verify_strict(file.global_signature, global_message, public_key.key);
}

}  // namespace

std::expected<void, std::string> minisign_verify(const MinisignPublicKey& public_key,
                                                 std::string_view signature_file,
                                                 std::span<const uint8_t> message) {
  const auto file = parse_signature_file(public_key, signature_file);
  if (!file) return std::unexpected(file.error());
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  std::span<const uint8_t> signed_bytes = message;
  if (file->prehashed) {
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    signed_bytes = digest;
  }
  if (!ed25519_verify_strict(file->signature, signed_bytes, public_key.key))
    return std::unexpected("패키지 서명 검증 실패");
  if (!trusted_comment_verifies(public_key, *file))
    return std::unexpected("신뢰 주석 서명 검증 실패");
  return {};
}

std::expected<std::string, std::string> minisign_trusted_comment(
    const MinisignPublicKey& public_key, std::string_view signature_file) {
  const auto file = parse_signature_file(public_key, signature_file);
  if (!file) return std::unexpected(file.error());
  if (!trusted_comment_verifies(public_key, *file))
    return std::unexpected("신뢰 주석 서명 검증 실패");
  return std::string(file->trusted_comment);
}

}  // namespace morvik::platform
