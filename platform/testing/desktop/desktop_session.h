#pragma once
// A private desktop session for tests of the real program: a virtual display (Xvfb), a session bus
// of its own whose service folder is empty (nothing starts that nobody asked for), an unlocked
// gnome-keyring, the dunst notification daemon and a tray host: either a stand-in StatusNotifier
// watcher served from the test process, which can click the tray's menu items as a person would,
// or a real XEmbed system tray (trayer). The windows on the display can be looked at and asked to
// close as a window manager would.
// Every process is started in a process group of its own and ended by its id; the folder with
// the session's home, data, config and runtime directories goes with the session.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvik::platform::test {

class DesktopSession {
 public:
  struct Options {
    bool keyring = true;
    bool notification_daemon = true;
    bool tray_host = true;     // the StatusNotifier stand-in
    bool xembed_tray = false;  // trayer, an XEmbed system tray
  };

  // Starts the session; throws std::runtime_error naming the part that did not come up.
  explicit DesktopSession(Options options);
  DesktopSession() : DesktopSession(Options{}) {}
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // The session's folder: home/, data/, config/, cache/, run/ (mode 0700) beneath it.
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path config_home() const { return root_ / "config"; }

  // The environment a program of the session runs with (display, bus, XDG folders, HOME).
  std::map<std::string, std::string> environment() const;

  // Starts `argv` with the session's environment plus `extra`, standard output and error to
  // `log`, in a process group of its own. Returns the process id.
  pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log,
              const std::map<std::string, std::string>& extra = {});
  // Waits for a process spawned here to end: its exit status, or nothing (killed by a signal, or
  // still running after `timeout`).
  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);
  // Ends a spawned process's group (TERM, then KILL) and reaps it.
  void end(pid_t pid);

  // The top-level windows titled `title` (GTK's unmapped group leader included): how many there
  // are, and how many of them are shown.
  struct Windows {
    int count = 0;
    int viewable = 0;
  };
  Windows windows_titled(const std::string& title) const;
  // Asks every top-level window titled `title` to close (WM_DELETE_WINDOW, as a window manager
  // sends it for the window's close button). False when there is none.
  bool request_close(const std::string& title) const;
  // Whether an XEmbed system tray owns the screen's tray selection.
  bool xembed_tray_running() const;
  // How many icons an XEmbed tray shows: windows that carry XEmbed's information and have been
  // taken from the root into a tray.
  int xembed_tray_icons() const;

  // Saves a PNG of the whole screen.
  bool screenshot(const std::filesystem::path& png) const;
  // The notifications the daemon has shown, as "summary\nbody" texts, oldest first.
  std::vector<std::string> notifications() const;

  // Waits for a tray item to register with the stand-in host.
  bool wait_for_tray_item(std::chrono::milliseconds timeout);
  // Clicks the item with `label` in the tray item's menu.
  bool click_tray_menu_item(const std::string& label);

  struct Watcher;

 private:
  pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::filesystem::path& log, int keep_fd = -1, int stdin_fd = -1);
  bool wait_for_bus_name(const std::string& name, std::chrono::milliseconds timeout) const;

  std::filesystem::path root_;
  std::string display_;
  std::string bus_address_;
  std::vector<pid_t> children_;
  std::unique_ptr<Watcher> watcher_;
};

// Whether a PNG shows more than one colour (a screenshot of something, not of an empty screen).
bool png_has_content(const std::filesystem::path& png);

}  // namespace morvik::platform::test
