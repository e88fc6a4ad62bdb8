# The WebView2 SDK of the Windows page host, fetched by scripts/fetch-webview2-sdk.sh into the
# cross-build cache (or given as MORVIK_WEBVIEW2_SDK): target morvik_webview2_sdk carries its
# headers (with the EventToken.h that WebView2.h asks for, which mingw-w64 spells eventtoken.h) and
# the runtime version they were made for; WebView2Loader.dll is copied beside the programs.
if(NOT MORVIK_WEBVIEW2_SDK)
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-webview2-sdk.sh
                  OUTPUT_VARIABLE _sdk ERROR_VARIABLE _error RESULT_VARIABLE _status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${_error}")
  endif()
  set(MORVIK_WEBVIEW2_SDK "${_sdk}" CACHE PATH "The fetched WebView2 SDK (include/, x64/)")
endif()
foreach(_f include/WebView2.h include/WebView2EnvironmentOptions.h x64/WebView2Loader.dll)
  if(NOT EXISTS "${MORVIK_WEBVIEW2_SDK}/${_f}")
    message(FATAL_ERROR "The WebView2 SDK at ${MORVIK_WEBVIEW2_SDK} has no ${_f}: "
                        "run scripts/fetch-webview2-sdk.sh")
  endif()
endforeach()

file(STRINGS "${MORVIK_WEBVIEW2_SDK}/include/WebView2EnvironmentOptions.h" _version_line
     REGEX "define CORE_WEBVIEW_TARGET_PRODUCT_VERSION")
string(REGEX MATCH "L\"([0-9.]+)\"" _match "${_version_line}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "No runtime version in the WebView2 SDK's WebView2EnvironmentOptions.h")
endif()
set(MORVIK_WEBVIEW2_TARGET_VERSION "${CMAKE_MATCH_1}")

set(_shim "${PROJECT_BINARY_DIR}/webview2-include")
file(MAKE_DIRECTORY "${_shim}")
file(CONFIGURE OUTPUT "${_shim}/EventToken.h" CONTENT "#include <eventtoken.h>\n")
add_library(morvik_webview2_sdk INTERFACE)
target_include_directories(morvik_webview2_sdk SYSTEM INTERFACE
  "${_shim}" "${MORVIK_WEBVIEW2_SDK}/include")
target_compile_definitions(morvik_webview2_sdk INTERFACE
  "MORVIK_WEBVIEW2_TARGET_VERSION=L\"${MORVIK_WEBVIEW2_TARGET_VERSION}\"")
set(MORVIK_WEBVIEW2_LOADER "${MORVIK_WEBVIEW2_SDK}/x64/WebView2Loader.dll")
configure_file("${MORVIK_WEBVIEW2_LOADER}" "${PROJECT_BINARY_DIR}/WebView2Loader.dll" COPYONLY)
