#pragma once
// What the Windows page host does when a process of the web view ends, as a plain decision so
// that both systems test it: a page process that ends is replaced by reloading the page; a
// browser process that ends takes the whole view with it, so the environment and the view are
// made again. Both are bounded: after kPageFailuresInARow failures with no page loaded in
// between, the host stops trying and tells the user. The engine, the scheduler and the tray do not
// depend on the view and keep running meanwhile.

#include <string_view>

namespace morvik::platform {

enum class PageProcessExit {
  Renderer,  // the page's process ended or stopped answering
  Browser,   // the web view's browser process ended: the view is gone
  Other,     // a helper process (GPU, utility, a subframe's): the runtime recovers by itself
};

enum class PageRecovery {
  None,      // nothing to do
  Reload,    // reload the page
  Recreate,  // make the environment, the view and the page again
  GiveUp,    // stop trying: tell the user once
};

inline constexpr int kPageFailuresInARow = 3;

// Told to the user (a message box) and logged when the host gives up.
inline constexpr std::string_view kPageGiveUpText =
    "화면(웹 보기) 프로세스가 거듭 끝나 창을 다시 띄우지 못함 — Morvik을 다시 시작해 주세요. "
    "자동 리밸런싱과 트레이는 계속 동작합니다";

class PageProcessRecovery {
 public:
  PageRecovery failed(PageProcessExit exit);
  // A page of the app finished loading: the failures in a row start again from none.
  void page_loaded();

 private:
  int in_a_row_ = 0;
  bool given_up_ = false;
};

}  // namespace morvik::platform
