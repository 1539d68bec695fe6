// The window on Windows: the page served on a keyed loopback address and shown in the PC's own
// browser engine, Edge's app mode (a window with the page's title and no browser chrome),
// else Chrome's, else the default browser. A hidden window of the fixed class
// "CorvaneDesktop" carries the program's main loop.

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/windows/win.hpp"
#include "desktop/shell/page_server.hpp"
#include "desktop/shell/window.hpp"

namespace corvane::desktop::shell {

namespace {

using platform::win::narrow;
using platform::win::wide;

constexpr wchar_t kClass[] = L"CorvaneDesktop";
constexpr UINT kRun = WM_APP + 1;  // a std::function to run on the main thread
constexpr UINT_PTR kUnpinTimer = 1;

struct State {
  Settings settings;
  const OperationTable* ops = nullptr;
  Hooks hooks;
  Logger* log = nullptr;
  std::unique_ptr<PageServer> page;
  HWND hwnd = nullptr;
  Context lifetime = Context::background().with_cancel();
  std::atomic<bool> quitting{false};
  std::jthread startup;
  std::jthread shutdown;
  // The browser we started; main thread only.
  platform::win::Handle browser;
  DWORD browserPid = 0;
  std::vector<HWND> pinned;
};

std::mutex g_mu;  // guards g_state against the end of Run
State* g_state = nullptr;

void post(std::function<void()> fn) {
  std::lock_guard lock(g_mu);
  if (g_state == nullptr || g_state->hwnd == nullptr) return;
  auto* f = new std::function<void()>(std::move(fn));
  if (!PostMessageW(g_state->hwnd, kRun, 0, reinterpret_cast<LPARAM>(f))) delete f;
}

std::wstring envText(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

bool isFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A browser where installers put it: Program Files (either), this user's programs, or what
// Windows' App Paths key names.
std::optional<std::wstring> findBrowser(const wchar_t* folder, const wchar_t* exe) {
  for (const wchar_t* base : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    std::wstring dir = envText(base);
    if (dir.empty()) continue;
    std::wstring path = dir + L"\\" + folder + L"\\" + exe;
    if (isFile(path)) return path;
  }
  std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t buf[MAX_PATH * 2];
    DWORD size = sizeof buf;
    if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS) {
      std::wstring path(buf);
      if (path.size() > 1 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
      if (isFile(path)) return path;
    }
  }
  return std::nullopt;
}

// The one place the window's command is made. CORVANE_BROWSER names a program that is given
// the page's address alone (tests, or a shop that wants another browser). Nothing: the
// default browser.
std::optional<std::vector<std::string>> browserCommand(const std::string& url, const Settings& s, Logger* log) {
  if (std::wstring own = envText(L"CORVANE_BROWSER"); !own.empty()) return std::vector<std::string>{narrow(own), url};
  auto app = [&](const std::wstring& exe, const std::string& profile) {
    (void)platform::make_dirs(profile, 0700);
    return std::vector<std::string>{narrow(exe),
                                    "--app=" + url,
                                    "--user-data-dir=" + profile,
                                    "--window-size=" + std::to_string(s.width) + "," + std::to_string(s.height),
                                    "--no-first-run",
                                    "--no-default-browser-check"};
  };
  if (auto edge = findBrowser(L"Microsoft\\Edge\\Application", L"msedge.exe")) return app(*edge, s.storageDir);
  if (auto chrome = findBrowser(L"Google\\Chrome\\Application", L"chrome.exe")) return app(*chrome, s.storageDir + "-chrome");
  logf(log, "window: neither Microsoft Edge nor Google Chrome was found; the page opens in the default browser");
  return std::nullopt;
}

void launch(State& s) {
  std::string url = s.page->url();
  auto cmd = browserCommand(url, s.settings, s.log);
  if (!cmd) {
    ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return;
  }
  std::wstring line = platform::win::command_line(*cmd);
  std::wstring program = wide((*cmd)[0]);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    // The key is in the command line: only the program is named.
    logf(s.log, "window: cannot start {}: {}", (*cmd)[0], platform::win::error_text(GetLastError()));
    return;
  }
  CloseHandle(pi.hThread);
  s.browser.reset(pi.hProcess);
  s.browserPid = pi.dwProcessId;
}

bool browserRunning(const State& s) { return s.browser && WaitForSingleObject(s.browser.get(), 0) == WAIT_TIMEOUT; }

// The browser's own top-level windows.
std::vector<HWND> browserWindows(DWORD pid) {
  struct Find {
    DWORD pid;
    std::vector<HWND> found;
  } find{pid, {}};
  EnumWindows(
      +[](HWND w, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Find*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == f->pid && IsWindowVisible(w) && GetWindow(w, GW_OWNER) == nullptr) f->found.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&find));
  return find.found;
}

void openNow(State& s) {
  if (s.quitting) return;
  if (browserRunning(s)) {
    auto windows = browserWindows(s.browserPid);
    if (!windows.empty()) {
      // Brought forward, then released after a moment so it doesn't stay pinned on top.
      for (HWND w : windows) {
        if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
        SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
      }
      SetForegroundWindow(windows.front());
      s.pinned = windows;
      SetTimer(s.hwnd, kUnpinTimer, 200, nullptr);
      return;
    }
  }
  // Closed (closing was only hiding): a new window on the same page.
  launch(s);
}

void closeBrowser(State& s) {
  if (!browserRunning(s)) return;
  for (HWND w : browserWindows(s.browserPid)) PostMessageW(w, WM_CLOSE, 0, 0);
}

void quitNow(State& s) {
  if (s.quitting.exchange(true)) return;
  closeBrowser(s);
  if (s.hooks.stopping) s.hooks.stopping();
  // Stopping the engine can take its whole grace period: not on this thread.
  s.shutdown = std::jthread([&s] {
    if (s.startup.joinable()) s.startup.join();
    if (s.hooks.shutdown) s.hooks.shutdown();
    s.lifetime.cancel();
    post([] { PostQuitMessage(0); });
  });
}

LRESULT CALLBACK mainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  State* s = g_state;
  switch (msg) {
    case kRun: {
      std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
      (*fn)();
      return 0;
    }
    case WM_TIMER:
      if (wp == kUnpinTimer && s != nullptr) {
        KillTimer(hwnd, kUnpinTimer);
        for (HWND w : s->pinned) {
          if (IsWindow(w)) SetWindowPos(w, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        }
        s->pinned.clear();
      }
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // Windows is signing the user out: the engine is stopped before the process is ended.
      if (wp != FALSE && s != nullptr) {
        quitNow(*s);
        if (s->shutdown.joinable()) s->shutdown.join();
      }
      return 0;
    case WM_CLOSE:
      Quit();
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

BOOL WINAPI onConsole(DWORD) {
  Quit();
  return TRUE;
}

}  // namespace

void OpenWindow() {
  post([] {
    if (g_state != nullptr) openNow(*g_state);
  });
}

void OpenView(std::string_view view) {
  OpenWindow();
  std::lock_guard lock(g_mu);
  if (g_state != nullptr && g_state->page) g_state->page->showView(view);
}

void Quit() {
  post([] {
    if (g_state != nullptr) quitNow(*g_state);
  });
}

Result<void> Run(const Settings& settings, const OperationTable& ops, Hooks hooks, Logger* log) {
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  State s;
  s.settings = settings;
  s.ops = &ops;
  s.hooks = std::move(hooks);
  s.log = log;
  s.page = std::make_unique<PageServer>(ops, settings.pictureOrigin, log);
  if (auto r = s.page->start(); !r) return fail(r.error());

  // Top-level, so that Windows' sign-out notice reaches it.
  s.hwnd = platform::win::hidden_window(kClass, mainProc, L"Corvane", true);
  if (s.hwnd == nullptr) return fail(platform::win::call_error("create the program's window", GetLastError()));
  {
    std::lock_guard lock(g_mu);
    g_state = &s;
  }
  SetConsoleCtrlHandler(onConsole, TRUE);

  s.startup = std::jthread([&s] {
    if (s.hooks.startup) s.hooks.startup(s.lifetime);
    s.page->setReady(s.lifetime);
    post([] {
      State* st = g_state;
      if (st != nullptr && !st->quitting && st->hooks.ready) st->hooks.ready(st->lifetime);
    });
  });
  // The page shows at once; its calls wait for start-up.
  launch(s);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  SetConsoleCtrlHandler(onConsole, FALSE);
  {
    std::lock_guard lock(g_mu);
    g_state = nullptr;
  }
  // Work posted after the loop ended is dropped.
  while (PeekMessageW(&msg, s.hwnd, kRun, kRun, PM_REMOVE)) delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  s.page->stop();
  if (s.shutdown.joinable()) s.shutdown.join();
  if (s.startup.joinable()) s.startup.join();
  // A browser that did not close when asked is ended with the program.
  if (browserRunning(s) && WaitForSingleObject(s.browser.get(), 3000) == WAIT_TIMEOUT) TerminateProcess(s.browser.get(), 0);
  DestroyWindow(s.hwnd);
  CoUninitialize();
  return {};
}

}  // namespace corvane::desktop::shell
