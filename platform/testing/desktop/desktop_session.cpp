#include "platform/testing/desktop/desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/crypto.h"

extern char** environ;

namespace morvik::platform::test {

namespace {

std::string read_all_from(int fd, std::chrono::milliseconds timeout, char until) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (std::chrono::steady_clock::now() < deadline) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == until) return out;
      out += c;
      continue;
    }
    if (n == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

// Runs a command to its end and gives its standard output.
std::string capture(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execvpe(av[0], av.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof(buffer))) > 0) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

// The stand-in tray host: owns the StatusNotifier watcher's name on the session's bus, on a main
// loop of its own, and records the items that register.
struct DesktopSession::Watcher {
  explicit Watcher(const std::string& address) {
    std::promise<bool> ready;
    auto up = ready.get_future();
    thread = std::thread([this, address, &ready] { serve(address, ready); });
    if (!up.get()) throw std::runtime_error("tray host stand-in did not start");
  }
  ~Watcher() {
    if (loop) g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
  }

  void serve(const std::string& address, std::promise<bool>& ready) {
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    bool ok = bus && info;
    if (ok) {
      static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
      ok = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                             &vtable, this, nullptr, nullptr) != 0;
    }
    if (ok) {
      GVariant* answer = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = answer != nullptr;
      if (answer) g_variant_unref(answer);
    }
    if (info) g_dbus_node_info_unref(info);
    g_clear_error(&error);
    loop = g_main_loop_new(context, FALSE);
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop);
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* call,
                        gpointer self_ptr) {
    auto* self = static_cast<Watcher*>(self_ptr);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::lock_guard lock(self->mutex);
      // The service is the item's object path on the sender's connection, or its bus name.
      const std::string s = service ? service : "";
      if (s.starts_with('/')) {
        self->items.push_back({sender, s});
      } else {
        self->items.push_back({s, "/StatusNotifierItem"});
      }
      self->changed.notify_all();
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer self_ptr) {
    auto* self = static_cast<Watcher*>(self_ptr);
    const std::string_view p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    for (const auto& item : self->items)
      g_variant_builder_add(&builder, "s", (item.first + item.second).c_str());
    return g_variant_builder_end(&builder);
  }

  std::thread thread;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> items;  // (bus name, object path)
};

DesktopSession::DesktopSession(Options options) {
  root_ = std::filesystem::temp_directory_path() / ("morvik-session-" + random_hex(6));
  for (const char* sub : {"home", "data", "config", "cache", "run", "services"})
    std::filesystem::create_directories(root_ / sub);
  ::chmod((root_ / "run").c_str(), 0700);
  {
    std::ofstream conf(root_ / "session.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><keep_umask/>\n"
            "<listen>unix:dir="
         << (root_ / "run").string()
         << "</listen>\n"
            "<servicedir>"
         << (root_ / "services").string()
         << "</servicedir>\n"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n"
            "</busconfig>\n";
  }

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  start({"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1280x800x24",
         "-nolisten", "tcp"},
        {}, root_ / "xvfb.log", pipe_fds[1]);
  ::close(pipe_fds[1]);
  const std::string number = read_all_from(pipe_fds[0], std::chrono::seconds(30), '\n');
  ::close(pipe_fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;

  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  start({"dbus-daemon", "--config-file=" + (root_ / "session.conf").string(), "--nofork",
         "--print-address=" + std::to_string(pipe_fds[1])},
        {}, root_ / "dbus.log", pipe_fds[1]);
  ::close(pipe_fds[1]);
  bus_address_ = read_all_from(pipe_fds[0], std::chrono::seconds(30), '\n');
  ::close(pipe_fds[0]);
  if (bus_address_.empty()) throw std::runtime_error("dbus-daemon did not start");

  if (options.keyring) {
    int in[2];
    if (::pipe(in) != 0) throw std::runtime_error("pipe");
    start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
          environment(), root_ / "keyring.log", -1, in[0]);
    ::close(in[0]);
    ::close(in[1]);  // the empty password of the new login keyring
    if (!wait_for_bus_name("org.freedesktop.secrets", std::chrono::seconds(30)))
      throw std::runtime_error("gnome-keyring-daemon did not take its name");
  }
  if (options.notification_daemon) {
    start({"dunst"}, environment(), root_ / "dunst.log");
    if (!wait_for_bus_name("org.freedesktop.Notifications", std::chrono::seconds(30)))
      throw std::runtime_error("dunst did not take its name");
  }
  if (options.tray_host) watcher_ = std::make_unique<Watcher>(bus_address_);
  if (options.xembed_tray) {
    start({"trayer", "--edge", "top", "--align", "right", "--width", "10", "--height", "24"},
          environment(), root_ / "trayer.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!xembed_tray_running()) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("trayer did not take the tray selection");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

DesktopSession::~DesktopSession() {
  watcher_.reset();
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) end(*it);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::map<std::string, std::string> DesktopSession::environment() const {
  std::map<std::string, std::string> env;
  for (const char* keep : {"PATH", "LANG", "LC_ALL"})
    if (const char* v = std::getenv(keep)) env[keep] = v;
  env["DISPLAY"] = display_;
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  env["HOME"] = (root_ / "home").string();
  env["XDG_DATA_HOME"] = (root_ / "data").string();
  env["XDG_CONFIG_HOME"] = (root_ / "config").string();
  env["XDG_CACHE_HOME"] = (root_ / "cache").string();
  env["XDG_RUNTIME_DIR"] = (root_ / "run").string();
  env["NO_AT_BRIDGE"] = "1";
  env["GDK_BACKEND"] = "x11";
  return env;
}

pid_t DesktopSession::start(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& env,
                            const std::filesystem::path& log, int keep_fd, int stdin_fd) {
  std::vector<std::string> env_text;
  if (env.empty()) {
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  } else {
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::dup2(stdin_fd >= 0 ? stdin_fd : ::open("/dev/null", O_RDONLY), 0);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep_fd) ::close(fd);
    ::execvpe(av[0], av.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  children_.push_back(pid);
  return pid;
}

pid_t DesktopSession::spawn(const std::vector<std::string>& argv, const std::filesystem::path& log,
                            const std::map<std::string, std::string>& extra) {
  auto env = environment();
  for (const auto& [k, v] : extra) env[k] = v;
  return start(argv, env, log);
}

std::optional<int> DesktopSession::wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void DesktopSession::end(pid_t pid) {
  if (std::find(children_.begin(), children_.end(), pid) == children_.end()) return;
  ::kill(-pid, SIGTERM);
  if (!wait_exit(pid, std::chrono::seconds(5))) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
  }
  ::kill(-pid, SIGKILL);  // whatever of the group is left (WebKit's helper processes)
}

bool DesktopSession::wait_for_bus_name(const std::string& name,
                                       std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string answer =
        capture({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                environment());
    if (answer.find("boolean true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

// Runs `use` with a connection to `display`; false when it cannot be opened.
template <typename Use>
bool with_display(const std::string& display, Use use) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  use(x);
  XCloseDisplay(x);
  return true;
}

// The top-level windows (children of the root: the session has no window manager) titled `title`.
std::vector<::Window> toplevels_titled(Display* x, const std::string& title) {
  std::vector<::Window> found;
  ::Window root_return = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root_return, &parent, &children, &n)) return found;
  for (unsigned int i = 0; i < n; ++i) {
    char* name = nullptr;
    if (XFetchName(x, children[i], &name) && name) {
      if (title == name) found.push_back(children[i]);
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

DesktopSession::Windows DesktopSession::windows_titled(const std::string& title) const {
  Windows windows;
  with_display(display_, [&](Display* x) {
    for (const ::Window w : toplevels_titled(x, title)) {
      ++windows.count;
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(x, w, &attributes) && attributes.map_state == IsViewable)
        ++windows.viewable;
    }
  });
  return windows;
}

bool DesktopSession::request_close(const std::string& title) const {
  bool sent = false;
  with_display(display_, [&](Display* x) {
    const Atom protocols = XInternAtom(x, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(x, "WM_DELETE_WINDOW", False);
    for (const ::Window w : toplevels_titled(x, title)) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = w;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      sent = XSendEvent(x, w, False, NoEventMask, &event) != 0 || sent;
    }
    XFlush(x);
  });
  return sent;
}

bool DesktopSession::xembed_tray_running() const {
  bool owned = false;
  with_display(display_, [&](Display* x) {
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    owned = XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != 0;
  });
  return owned;
}

namespace {

int embedded_below(Display* x, ::Window window, ::Window root, Atom xembed_info) {
  ::Window root_return = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(x, window, &root_return, &parent, &children, &n)) return 0;
  int found = 0;
  for (unsigned int i = 0; i < n; ++i) {
    if (window != root) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x, children[i], xembed_info, 0, 2, False, AnyPropertyType, &type,
                             &format, &items, &after, &data) == Success &&
          type != 0)
        ++found;
      if (data) XFree(data);
    }
    found += embedded_below(x, children[i], root, xembed_info);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

int DesktopSession::xembed_tray_icons() const {
  int icons = 0;
  with_display(display_, [&](Display* x) {
    icons = embedded_below(x, DefaultRootWindow(x), DefaultRootWindow(x),
                           XInternAtom(x, "_XEMBED_INFO", False));
  });
  return icons;
}

bool DesktopSession::screenshot(const std::filesystem::path& png) const {
  capture({"import", "-display", display_, "-window", "root", png.string()}, environment());
  return std::filesystem::exists(png);
}

std::vector<std::string> DesktopSession::notifications() const {
  // The daemon's history holds only notifications that were closed.
  capture({"dunstctl", "close-all"}, environment());
  const std::string text = capture({"dunstctl", "history"}, environment());
  std::vector<std::string> out;
  const auto history = nlohmann::json::parse(text, nullptr, false);
  if (!history.is_object() || !history.contains("data")) return out;
  for (const auto& group : history["data"]) {
    for (const auto& n : group) {
      const auto field = [&](const char* key) -> std::string {
        if (n.contains(key) && n[key].contains("data") && n[key]["data"].is_string())
          return n[key]["data"].get<std::string>();
        return "";
      };
      out.push_back(field("summary") + "\n" + field("body"));
    }
  }
  std::reverse(out.begin(), out.end());  // the history lists the newest first
  return out;
}

bool DesktopSession::wait_for_tray_item(std::chrono::milliseconds timeout) {
  if (!watcher_) return false;
  std::unique_lock lock(watcher_->mutex);
  return watcher_->changed.wait_for(lock, timeout, [this] { return !watcher_->items.empty(); });
}

namespace {

// The id of the menu entry labelled `label` in a dbusmenu layout (ia{sv}av), or -1.
int find_item(GVariant* layout, const std::string& label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  int found = -1;
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text) && text && label == text) found = id;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (found < 0 && g_variant_iter_next(&iter, "v", &child)) {
    found = find_item(child, label);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

}  // namespace

bool DesktopSession::click_tray_menu_item(const std::string& label) {
  if (!watcher_) return false;
  std::pair<std::string, std::string> item;
  {
    std::lock_guard lock(watcher_->mutex);
    if (watcher_->items.empty()) return false;
    item = watcher_->items.back();
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  bool clicked = false;
  GVariant* menu = g_dbus_connection_call_sync(
      bus, item.first.c_str(), item.second.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (menu) {
    GVariant* value = nullptr;
    g_variant_get(menu, "(v)", &value);
    const std::string menu_path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(menu);
    const gchar* all_properties[] = {nullptr};
    GVariant* layout = g_dbus_connection_call_sync(
        bus, item.first.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, all_properties), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (layout) {
      guint32 revision = 0;
      GVariant* root = nullptr;
      g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
      const int id = find_item(root, label);
      g_variant_unref(root);
      g_variant_unref(layout);
      if (id >= 0) {
        // Sent without waiting for a reply, as a tray host does: an item such as "quit" may end
        // the program before its answer leaves, and the click has still taken effect.
        g_dbus_connection_call(bus, item.first.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                               "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        clicked = g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      }
    }
  }
  g_object_unref(bus);
  return clicked;
}

bool png_has_content(const std::filesystem::path& png) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!image) return false;
  const int w = gdk_pixbuf_get_width(image);
  const int h = gdk_pixbuf_get_height(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const int channels = gdk_pixbuf_get_n_channels(image);
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  std::set<uint32_t> colours;
  for (int y = 0; y < h && colours.size() < 16; y += 2)
    for (int x = 0; x < w && colours.size() < 16; x += 2) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert((uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]);
    }
  g_object_unref(image);
  return colours.size() >= 16;
}

}  // namespace morvik::platform::test
