// The credential store on Windows: generic credentials of the Credential Manager with enterprise
// persistence (they follow a roaming profile), whose target name is "{name}.{service}" and whose
// credential bytes are the stored value exactly (UTF-8 text). A value longer than one credential
// holds is kept across several, as platform/credential_store_parts.h describes (its parts' target
// names are the entry's with ".part-a1", ".part-a2" ... after it). The calls block briefly.

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include <fmt/format.h>
#include <wincred.h>

#include <memory>
#include <string>

#include "platform/credential_store.h"
#include "platform/credential_store_parts.h"
#include "platform/windows/utf16.h"

namespace morvik::platform {

namespace {

// Windows refuses credential blobs beyond this many bytes (CRED_MAX_CREDENTIAL_BLOB_SIZE in the
// current SDK; mingw's header still has the 512 of old versions). Wine stores longer ones, so the
// limit is checked here, on every system alike; longer values are parted above this layer.
constexpr size_t kMaxBlobBytes = 5 * 512;

CredentialStoreError store_error(std::string_view action, DWORD code) {
  return CredentialStoreError{
      CredentialStoreError::Kind::Unavailable,
      fmt::format("Windows 자격 증명 관리자 {} 실패: {}", action, windows::error_text(code))};
}

// Frees a credential that CredReadW returned, its secret bytes zeroed first.
struct CredentialFree {
  void operator()(CREDENTIALW* credential) const {
    if (credential->CredentialBlob && credential->CredentialBlobSize > 0)
      ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    ::CredFree(credential);
  }
};

class CredentialManagerEntry final : public CredentialEntry {
 public:
  explicit CredentialManagerEntry(std::wstring target) : target_(std::move(target)) {}

  std::expected<std::optional<SecretString>, CredentialStoreError> read() const override {
    CREDENTIALW* raw = nullptr;
    if (!::CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NOT_FOUND) return std::optional<SecretString>();
      return std::unexpected(store_error("조회", code));
    }
    std::unique_ptr<CREDENTIALW, CredentialFree> credential(raw);
    const char* bytes = reinterpret_cast<const char*>(credential->CredentialBlob);
    std::string value(bytes ? bytes : "", bytes ? credential->CredentialBlobSize : 0);
    return std::optional<SecretString>(SecretString(std::move(value)));
  }

  std::expected<void, CredentialStoreError> write(std::string_view value) override {
    if (value.size() > kMaxBlobBytes)
      return std::unexpected(CredentialStoreError{
          CredentialStoreError::Kind::Unavailable,
          fmt::format(
              "값이 너무 김: {}바이트 (Windows 자격 증명 관리자는 한 자격 증명에 {}바이트까지 "
              "저장)",
              value.size(), kMaxBlobBytes)});
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t*>(target_.c_str());
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.CredentialBlobSize = static_cast<DWORD>(value.size());
    credential.CredentialBlob =
        value.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(value.data()));
    // Writing replaces an entry of the same target and type.
    if (!::CredWriteW(&credential, 0))
      return std::unexpected(store_error("저장", ::GetLastError()));
    return {};
  }

  std::expected<bool, CredentialStoreError> remove() override {
    if (::CredDeleteW(target_.c_str(), CRED_TYPE_GENERIC, 0)) return true;
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return false;
    return std::unexpected(store_error("삭제", code));
  }

 private:
  std::wstring target_;
};

class CredentialManagerStore final : public CredentialStore {
 public:
  std::expected<std::unique_ptr<CredentialEntry>, CredentialStoreError> open(
      std::string_view service, std::string_view name) override {
    if (auto ok = check_entry_names(service, name); !ok) return std::unexpected(ok.error());
    auto target = windows::to_utf16(credential_target(service, name));
    if (!target)
      return std::unexpected(CredentialStoreError{CredentialStoreError::Kind::InvalidName,
                                                  "자격 증명 항목 이름을 UTF-16으로 바꿀 수 없음"});
    return std::make_unique<CredentialManagerEntry>(std::move(*target));
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_credential_store() {
  return make_parted_credential_store(std::make_shared<CredentialManagerStore>(), kMaxBlobBytes);
}

}  // namespace morvik::platform
