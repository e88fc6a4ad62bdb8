#pragma once
// The options the WebView2 environment is created with, as a small COM object of our own (the
// SDK's helper class needs WRL, which mingw-w64 lacks in part): the app's scheme registered as a
// custom scheme, treated as secure, with a host part ("{scheme}://app/..."), requests allowed
// from the app's own origin only. Windows platform files only.

#include <string>

#include "platform/windows/com_ptr.h"
#include "platform/windows/webview2_sdk.h"

namespace morvik::platform::windows {

// `target_version`: the runtime version the SDK's headers were made for, which the loader
// compares with the installed runtime.
ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options(
    const std::wstring& scheme, const std::wstring& app_origin, const std::wstring& target_version);

}  // namespace morvik::platform::windows
