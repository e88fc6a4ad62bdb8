#pragma once
// The cases every page host is held to, in one table: the policy's own tests, the WebView2 glue
// under its test double and the GTK host's page all run them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace morvik::platform::test {

inline constexpr std::string_view kCaseScheme = "morvik";
inline constexpr std::string_view kCasePage = "<!doctype html><title>case</title>";

// What the hosts under test serve: one page.
inline std::optional<SchemeFile> serve_case_files(std::string_view path) {
  if (path == "/index.html") return SchemeFile{"text/html; charset=utf-8", std::string(kCasePage)};
  if (path == "/dir/a b.js") return SchemeFile{"text/javascript; charset=utf-8", "1;"};
  return std::nullopt;
}

struct SchemeCase {
  std::string uri;
  int status;  // 200 served; 400 refused as malformed or unsafe; 404 nobody serves the path
  // False where a browser rewrites the address before asking (it resolves "..", for one), so a
  // page cannot send the request as written.
  bool page_can_send = true;
};

inline const std::vector<SchemeCase>& scheme_cases() {
  static const std::vector<SchemeCase> cases{
      {"morvik://app/index.html", 200},
      {"morvik://app/index.html?v=1#top", 200},
      {"morvik://app/dir/a%20b.js", 200},
      {"morvik://app/missing.html", 404},
      {"morvik://app/", 404},
      {"morvik://app/../x", 400, false},
      {"morvik://app/dir/../index.html", 400, false},
      {"morvik://app/./index.html", 400, false},
      {"morvik://app/%2e%2e/x", 400},
      {"morvik://app/dir%2findex.html", 400},
      {"morvik://app/dir%5Cindex.html", 400},
      {"morvik://app/index.html%00.png", 400},
      {"morvik://app/a%0ab", 400},
      {"morvik://app/%zz", 400},
      {"morvik://app/%ff", 400},
      {std::string("morvik://app/index.html\0x", 25), 400, false},
      {"morvik://app/dir\\index.html", 400, false},
      {"morvik://other/index.html", 400},
      {"morvik://app:8080/index.html", 400, false},
      {"morvik://user@app/index.html", 400, false},
      {"morvik:/index.html", 400, false},
      {"https://example.com/index.html", 400, false},
      {"morvikx://app/index.html", 400, false},
  };
  return cases;
}

struct NavigationCase {
  std::string uri;
  bool allowed;
};

inline const std::vector<NavigationCase>& navigation_cases() {
  static const std::vector<NavigationCase> cases{
      {"morvik://app/index.html", true},
      {"morvik://app/index.html#/assets", true},
      {"https://example.com/", false},
      {"http://127.0.0.1:8080/", false},
      {"file:///C:/Windows/win.ini", false},
      {"about:blank", false},
      {"data:text/html,<p>x</p>", false},
      {"javascript:alert(1)", false},
      {"morvik://example.com/index.html", false},
      {"", false},
  };
  return cases;
}

struct SourceCase {
  std::string source;
  bool top_frame;
  bool local_ui;
};

inline const std::vector<SourceCase>& source_cases() {
  static const std::vector<SourceCase> cases{
      {"morvik://app/index.html", true, true},
      {"morvik://app/index.html", false, false},
      {"https://example.com/", true, false},
      {"morvik://example.com/index.html", true, false},
      {"about:blank", true, false},
      {"", true, false},
  };
  return cases;
}

}  // namespace morvik::platform::test
