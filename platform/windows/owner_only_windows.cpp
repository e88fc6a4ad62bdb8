// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "platform/windows/owner_only.h"

namespace morvik::platform::windows {

namespace {

// Restricts an open file to the user the process runs as. owner_only_descriptor writes that user's
// SID into a descriptor string and has Windows parse it; restrict_to_owner applies the access list
// found inside. Windows allocates the descriptor with LocalAlloc, hence this deleter.
struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The security descriptor "full access for the current user, nothing inherited"; nothing when the
// user's identity cannot be read.
std::unique_ptr<void, LocalFreer> owner_only_descriptor() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  // The first call is expected to fail and only reports the size needed.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  const bool got = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  if (!got) return nullptr;
  LPWSTR sid_text = nullptr;
  // The SID lies inside buffer, which must live until this conversion is done.
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid_text))
    return nullptr;
  // For the SID S-1-5-18 this gives D:P(A;;FA;;;S-1-5-18): a protected list with one entry
  // allowing full file access.
  const std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + sid_text + L")";
  ::LocalFree(sid_text);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
    return nullptr;
  return std::unique_ptr<void, LocalFreer>(descriptor);
}

}  // namespace

DWORD restrict_to_owner(HANDLE file) {
  auto descriptor = owner_only_descriptor();
  if (!descriptor) return ERROR_INVALID_SECURITY_DESCR;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // Without a list dacl would stay null, and setting a null list gives everyone full access.
  if (!::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) || !present)
    return ERROR_INVALID_SECURITY_DESCR;
  // dacl points into descriptor, which must outlive this call. The protected flag is what stops
  // inheritance from the folder, as the list alone does not carry it.
  return ::SetSecurityInfo(file, SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                           nullptr, dacl, nullptr);
}

}  // namespace morvik::platform::windows
