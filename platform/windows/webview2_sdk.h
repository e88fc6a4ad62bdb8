#pragma once
// The WebView2 SDK's header, with what mingw-w64 needs before it. The SDK itself is fetched by
// scripts/fetch-webview2-sdk.sh; the build adds its include folder. Windows platform files only.

#include <windows.h>
// clang-format off
#include <objidl.h>
#include <oaidl.h>
#include <WebView2.h>
// clang-format on
