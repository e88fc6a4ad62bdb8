// The notification-area icon: Shell_NotifyIconW on a hidden top-level window of its own. A
// message-only window would never see the "TaskbarCreated" broadcast that a re-started shell
// sends, so the icon would be lost with every restart of Explorer. What the callbacks mean, the
// menu's command ids, the texts and the pixels are decided in platform/host/tray_rules.h and
// platform/host/notify_text.h.

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include "platform/windows/tray_windows.h"

#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/host/notify_text.h"
#include "platform/host/tray_rules.h"
#include "platform/windows/utf16.h"

namespace morvik::platform {

static_assert(kTrayCallbackMessage == WM_APP + 1);
static_assert(tray_code::kContextMenu == WM_CONTEXTMENU);
static_assert(tray_code::kLeftButtonUp == WM_LBUTTONUP);
static_assert(tray_code::kRightButtonUp == WM_RBUTTONUP);
static_assert(tray_code::kSelect == NIN_SELECT);
static_assert(tray_code::kKeySelect == NIN_KEYSELECT);
static_assert(kTrayTipUnits == sizeof(NOTIFYICONDATAW::szTip) / sizeof(WCHAR));

namespace {

constexpr wchar_t kWindowClass[] = L"MorvikTrayWindow";

// The icon the shell shows now, for the balloons; guarded so that it is not removed while a
// notification is being put on it.
std::mutex shown_mutex;
HWND shown_window = nullptr;

void copy_field(WCHAR* field, size_t units, std::string_view text) {
  const std::u16string cut = utf16_for_field(text, units);
  std::memcpy(field, cut.data(), cut.size() * sizeof(WCHAR));
  field[cut.size()] = L'\0';
}

// An icon from the image, or null when the image cannot be one.
HICON make_icon(const RgbaImage& image) {
  const auto bgra = tray_icon_bgra(image);
  if (!bgra) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // top row first
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                     &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (!color || !bits) {
    if (color) ::DeleteObject(color);
    return nullptr;
  }
  std::memcpy(bits, bgra->data(), bgra->size());
  // With an alpha channel the mask is not drawn, but an icon needs one: all zero, rows of whole
  // 16-bit words.
  const std::vector<uint8_t> zeros(static_cast<size_t>((image.width + 15) / 16 * 2) * image.height);
  HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, zeros.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON icon = mask ? ::CreateIconIndirect(&info) : nullptr;
  ::DeleteObject(color);
  if (mask) ::DeleteObject(mask);
  return icon;
}

class Win32Tray final : public WindowsTray {
 public:
  Win32Tray(const TraySpec& spec, std::function<void(std::string_view)> on_menu,
            std::function<void(TrayIconEvent)> on_icon)
      : items_(spec.items), on_menu_(std::move(on_menu)), on_icon_(std::move(on_icon)) {
    tooltip_ = spec.tooltip;
    if (spec.icon) icon_ = make_icon(*spec.icon);
  }

  ~Win32Tray() override {
    {
      std::lock_guard lock(shown_mutex);
      if (shown_window == window_) shown_window = nullptr;
    }
    if (window_) {
      NOTIFYICONDATAW data = identity();
      ::Shell_NotifyIconW(NIM_DELETE, &data);
      ::DestroyWindow(window_);
    }
    if (menu_) ::DestroyMenu(menu_);
    if (icon_) ::DestroyIcon(icon_);
  }

  bool shown() const override { return shown_.load(); }

  std::expected<void, std::string> start() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &Win32Tray::window_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return std::unexpected("알림 영역 아이콘의 창 클래스를 등록할 수 없음: " +
                             windows::error_text(::GetLastError()));
    taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    // Top-level and never shown: it gets the shell's broadcasts, and no taskbar button.
    window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Morvik", WS_POPUP, 0, 0, 0, 0,
                                nullptr, nullptr, instance, this);
    if (!window_)
      return std::unexpected("알림 영역 아이콘의 창을 만들 수 없음: " +
                             windows::error_text(::GetLastError()));
    menu_ = ::CreatePopupMenu();
    if (!menu_) return std::unexpected("알림 영역 아이콘의 메뉴를 만들 수 없음");
    for (size_t i = 0; i < items_.size(); ++i) {
      const std::wstring label = windows::to_utf16(items_[i].label).value_or(L"?");
      ::AppendMenuW(menu_, MF_STRING, tray_menu_command(i), label.c_str());
    }
    if (!add_icon()) return std::unexpected("알림 영역에 아이콘을 넣을 수 없음 (알림 영역이 없음)");
    return {};
  }

 private:
  NOTIFYICONDATAW identity() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window_;
    data.uID = kTrayIconId;
    return data;
  }

  // Adds the icon to the notification area: at the start, and again whenever the shell says it
  // started ("TaskbarCreated"). The shell sends that also when the display scale changes, while
  // the icon is still there: the add then fails and the icon is brought up to date instead, and
  // it stays shown.
  bool add_icon(bool again = false) {
    NOTIFYICONDATAW data = identity();
    data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (icon_ ? NIF_ICON : 0);
    data.uCallbackMessage = kTrayCallbackMessage;
    data.hIcon = icon_;
    copy_field(data.szTip, kTrayTipUnits, tooltip_);
    bool shown = ::Shell_NotifyIconW(NIM_ADD, &data);
    if (!shown && again) shown = ::Shell_NotifyIconW(NIM_MODIFY, &data);
    if (shown) {
      data.uVersion = NOTIFYICON_VERSION_4;
      version4_ = ::Shell_NotifyIconW(NIM_SETVERSION, &data);
    }
    shown_.store(shown);
    std::lock_guard lock(shown_mutex);
    shown_window = shown ? window_ : (shown_window == window_ ? nullptr : shown_window);
    return shown;
  }

  // The popup menu, at the gesture's place. The window is made the foreground window first, or
  // the menu would not close when the user clicks elsewhere; WM_NULL afterwards lets the next
  // gesture open it again at once. The chosen item arrives as WM_COMMAND.
  void open_menu(const TrayCallback& callback) {
    POINT at{};
    if (callback.point) {
      at = {callback.point->first, callback.point->second};
    } else {
      ::GetCursorPos(&at);
    }
    ::SetForegroundWindow(window_);
    const UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    ::TrackPopupMenu(menu_, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, window_,
                     nullptr);
    ::PostMessageW(window_, WM_NULL, 0, 0);
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kTrayCallbackMessage) {
      const TrayCallback callback = read_tray_callback(wparam, lparam, version4_);
      if (tray_action(callback.event, version4_) == TrayAction::OpenMenu) {
        open_menu(callback);
      } else if (on_icon_) {
        on_icon_(tray_icon_event(callback.event));
      }
      return 0;
    }
    if (message == WM_COMMAND && HIWORD(wparam) == 0) {
      if (auto id = tray_menu_item(items_, LOWORD(wparam)); id && on_menu_) on_menu_(*id);
      return 0;
    }
    if (taskbar_created_ != 0 && message == taskbar_created_) {
      add_icon(true);
      return 0;
    }
    return ::DefWindowProcW(window_, message, wparam, lparam);
  }

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* self =
          static_cast<Win32Tray*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      self->window_ = window;
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Win32Tray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self || message == WM_NCCREATE) return ::DefWindowProcW(window, message, wparam, lparam);
    if (message == WM_NCDESTROY) {
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      return ::DefWindowProcW(window, message, wparam, lparam);
    }
    return self->handle(message, wparam, lparam);
  }

  std::vector<TrayMenuItem> items_;
  std::function<void(std::string_view)> on_menu_;
  std::function<void(TrayIconEvent)> on_icon_;
  std::string tooltip_;
  HICON icon_ = nullptr;
  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  UINT taskbar_created_ = 0;
  bool version4_ = false;
  std::atomic<bool> shown_{false};
};

}  // namespace

std::expected<std::unique_ptr<WindowsTray>, std::string> WindowsTray::create(
    const TraySpec& spec, std::function<void(std::string_view)> on_menu,
    std::function<void(TrayIconEvent)> on_icon) {
  auto tray = std::make_unique<Win32Tray>(spec, std::move(on_menu), std::move(on_icon));
  if (auto started = tray->start(); !started) return std::unexpected(started.error());
  return tray;
}

bool with_shown_tray_icon(const std::function<void(void* window, unsigned icon_id)>& use) {
  std::lock_guard lock(shown_mutex);
  if (!shown_window) return false;
  use(shown_window, kTrayIconId);
  return true;
}

}  // namespace morvik::platform
