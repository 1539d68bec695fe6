// The notification-area icon through the Windows shell. Its window is a hidden top-level one
// of the fixed class "CorvaneTray" on the program's UI thread, so Explorer's restart notice
// reaches it; its menu items send that window WM_COMMAND with the ids below.

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "agent/pkg/platform/windows/win.hpp"
#include "desktop/tray/icon.hpp"
#include "desktop/tray/tray.hpp"

namespace corvane::desktop::tray {

namespace {

constexpr wchar_t kClass[] = L"CorvaneTray";
constexpr UINT kIconMessage = WM_APP + 1;  // the shell's notices about the icon
constexpr UINT kRedraw = WM_APP + 2;       // a Description to show, from any thread
constexpr UINT kIconId = 1;

enum Item : UINT { kOpen = 101, kCheck, kStart, kStop, kLogs, kQuit };

bool trayOff() {
  const char* v = std::getenv("CORVANE_NO_TRAY");
  return v != nullptr && *v != '\0';
}

// The icon from the ICO bytes the tray makes: one 32 x 32 image whose data starts where its
// directory entry says.
HICON makeIcon(const std::string& ico) {
  if (ico.size() < 22) return nullptr;
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(ico[at])) | static_cast<uint32_t>(static_cast<uint8_t>(ico[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(ico[at + 2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(ico[at + 3])) << 24;
  };
  uint32_t size = u32(14), offset = u32(18);
  if (offset > ico.size() || size > ico.size() - offset) return nullptr;
  auto* bits = reinterpret_cast<PBYTE>(const_cast<char*>(ico.data() + offset));
  return CreateIconFromResourceEx(bits, size, TRUE, 0x00030000, 32, 32, LR_DEFAULTCOLOR);
}

void copyTip(wchar_t (&dst)[128], const std::string& text) {
  std::wstring w = platform::win::wide(cutUTF8(text, 120));
  wcsncpy(dst, w.c_str(), 127);
  dst[127] = L'\0';
}

}  // namespace

struct Tray::Widgets {
  HWND hwnd = nullptr;
  HICON icon = nullptr;
  std::string tone;
  UINT taskbarCreated = 0;
  bool added = false;
};

namespace {

LRESULT CALLBACK trayProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace

class TrayWindow {
 public:
  static void add(Tray& t) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = t.w_->hwnd;
    nid.uID = kIconId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = t.w_->icon;
    copyTip(nid.szTip, t.view().tooltip);
    t.w_->added = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    if (!t.w_->added) logf(t.log_, "tray: the notification area did not take the icon (it is added again when Explorer restarts)");
  }

  static void menu(Tray& t) {
    View v = t.view();
    HMENU m = CreatePopupMenu();
    AppendMenuW(m, MF_STRING | MF_GRAYED, 100, platform::win::wide(v.status.text).c_str());
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_STRING, kOpen, L"Open dashboard");
    AppendMenuW(m, MF_STRING, kCheck, L"Check this PC");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_STRING | (v.startEnabled ? 0 : MF_GRAYED), kStart, L"Start recognition");
    AppendMenuW(m, MF_STRING | (v.stopEnabled ? 0 : MF_GRAYED), kStop, L"Stop recognition");
    AppendMenuW(m, MF_STRING, kLogs, L"Open logs folder");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_STRING, kQuit, L"Quit Corvane");
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(t.w_->hwnd);
    TrackPopupMenu(m, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, t.w_->hwnd, nullptr);
    PostMessageW(t.w_->hwnd, WM_NULL, 0, 0);
    DestroyMenu(m);
  }

  static void command(Tray& t, UINT id) {
    switch (id) {
      case kOpen:
        if (t.hooks_.openWindow) t.hooks_.openWindow();
        break;
      case kCheck:
        if (t.hooks_.openCheck) t.hooks_.openCheck();
        break;
      case kStart:
        t.startEngine();
        break;
      case kStop:
        t.stopEngine();
        break;
      case kLogs:
        t.openLogs();
        break;
      case kQuit:
        // The program's quit stops the engine off this thread, so the window stays alive.
        if (t.hooks_.quit) t.hooks_.quit();
        break;
      default:
        break;
    }
  }

  static LRESULT proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* t = reinterpret_cast<Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (t == nullptr || !t->w_) return DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == t->w_->taskbarCreated && msg != 0) {
      // Explorer restarted and forgot every icon.
      add(*t);
      return 0;
    }
    switch (msg) {
      case kIconMessage:
        switch (LOWORD(lp)) {
          case WM_LBUTTONUP:
          case WM_RBUTTONUP:
          case WM_CONTEXTMENU:
            menu(*t);
            break;
          case WM_LBUTTONDBLCLK:
            if (t->hooks_.openWindow) t->hooks_.openWindow();
            break;
          default:
            break;
        }
        return 0;
      case WM_COMMAND:
        command(*t, LOWORD(wp));
        return 0;
      case kRedraw: {
        std::unique_ptr<Description> d(reinterpret_cast<Description*>(lp));
        t->onMain(*d);
        return 0;
      }
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }
};

namespace {

LRESULT CALLBACK trayProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return TrayWindow::proc(hwnd, msg, wp, lp); }

}  // namespace

Tray::Tray(const OperationTable& ops, Hooks hooks, Logger* log, std::chrono::milliseconds every)
    : ops_(ops), hooks_(std::move(hooks)), log_(log), every_(every) {}

Tray::~Tray() { stop(); }

void Tray::start(const Context& ctx) {
  if (started_ || trayOff()) return;
  started_ = true;
  ctx_ = ctx.with_cancel();
  w_ = std::make_unique<Widgets>();
  w_->taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // Top-level: the shell's broadcast reaches only such windows.
  w_->hwnd = platform::win::hidden_window(kClass, trayProc, L"Corvane", true);
  if (w_->hwnd == nullptr) {
    logf(log_, "tray: no icon this time: {}", platform::win::error_text(GetLastError()));
    w_.reset();
    return;
  }
  SetWindowLongPtrW(w_->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  w_->tone = "stopped";
  w_->icon = makeIcon(iconFor("stopped"));
  TrayWindow::add(*this);
  // The first refresh comes one period after the icon is shown; a failed sleep means the
  // tray is stopping.
  spawn([this] {
    while (ctx_.sleep(every_)) refresh();
  });
}

void Tray::stop() {
  endTasks();
  if (w_) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = w_->hwnd;
    nid.uID = kIconId;
    if (w_->added) Shell_NotifyIconW(NIM_DELETE, &nid);
    SetWindowLongPtrW(w_->hwnd, GWLP_USERDATA, 0);
    DestroyWindow(w_->hwnd);
    if (w_->icon != nullptr) DestroyIcon(w_->icon);
    w_.reset();
  }
}

void Tray::redraw(const Description& d) {
  if (!w_) return;
  auto* copy = new Description(d);
  if (!PostMessageW(w_->hwnd, kRedraw, 0, reinterpret_cast<LPARAM>(copy))) delete copy;
}

void Tray::onMain(const Description& d) {
  if (!w_ || ctx_.done()) return;
  // Only the newest state is drawn, whatever order the posts arrive in.
  View v = view();
  if (v.status != d) return;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = w_->hwnd;
  nid.uID = kIconId;
  nid.uFlags = NIF_TIP;
  if (w_->tone != d.tone) {
    HICON icon = makeIcon(iconFor(d.tone));
    if (icon != nullptr) {
      if (w_->icon != nullptr) DestroyIcon(w_->icon);
      w_->icon = icon;
      w_->tone = d.tone;
      nid.uFlags |= NIF_ICON;
      nid.hIcon = icon;
    }
  }
  copyTip(nid.szTip, v.tooltip);
  if (w_->added) Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void Tray::openLogs() {
  // The folder itself, not a command: Explorer opens it and no shell reads the path.
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"explore", platform::win::wide(hooks_.logsDir).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) logf(log_, "open logs folder {}: Windows could not open it", hooks_.logsDir);
}

}  // namespace corvane::desktop::tray
