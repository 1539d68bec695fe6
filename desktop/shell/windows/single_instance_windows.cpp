/*
 * Lets one copy of the program run per user and session, and lets later copies wake it. A named
 * mutex decides who is first: its existence is the signal, so nobody ever owns or waits on it. The
 * first copy then runs a message loop on its own thread behind a hidden window titled with the
 * same name, and a later copy finds that window and posts a knock to it. The destructor ends the
 * loop before it gives up the mutex.
 */
#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <thread>

#include "agent/pkg/platform/windows/win.hpp"
#include "desktop/shell/single_instance.hpp"

namespace corvane::desktop::shell {

namespace {

using platform::win::wide;

constexpr wchar_t kClass[] = L"CorvaneDesktopInstance";
constexpr UINT kKnock = WM_APP + 7;

// This user's SID as text: the names are this user's alone, whoever else shares the session.
std::wstring userSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  platform::win::Handle t(token);
  DWORD size = 0;
  // This call has no buffer and only fetches the size needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return L"";
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return L"";
  std::wstring out(text);
  LocalFree(text);
  return out;
}

LRESULT CALLBACK knockProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kKnock) {
    auto* fn = reinterpret_cast<std::function<void()>*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Runs on the loop thread, not on the one that called acquire.
    if (fn != nullptr && *fn) (*fn)();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

std::string SingleInstance::name(int index) {
  // Index 0 adds no suffix; index 2 ends the name in "-2".
  return std::string(kInstanceID) + "-" + platform::win::narrow(userSid()) + (index > 0 ? "-" + std::to_string(index) : "");
}

Result<SingleInstance::Role> SingleInstance::acquire(std::function<void()> on_notice, SingleInstance& out) {
  std::wstring title = wide(name(0));
  HANDLE m = CreateMutexW(nullptr, FALSE, (L"Local\\" + title).c_str());
  // Read at once, since a later call may overwrite the code that tells a new mutex from an
  // existing one.
  DWORD err = GetLastError();
  if (m == nullptr) {
    // Held by another account in this session: no rendezvous, but the program still starts.
    if (err == ERROR_ACCESS_DENIED) return Role::first;
    return fail(platform::win::call_error("single-instance lock", err));
  }
  if (err == ERROR_ALREADY_EXISTS) {
    CloseHandle(m);
    // The first copy may still be setting its window up.
    for (int i = 0; i < 50; i++) {
      // Up to 50 tries 100 ms apart, about five seconds; the role is second even if no window
      // turns up.
      HWND first = FindWindowExW(HWND_MESSAGE, nullptr, kClass, title.c_str());
      if (first != nullptr) {
        PostMessageW(first, kKnock, 0, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Role::second;
  }
  out.mutex_ = m;
  out.on_notice_ = std::move(on_notice);
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  platform::win::Handle ready(made);
  // The thread keeps a reference to out, so the object must stay at its address while the loop
  // runs.
  out.loop_ = std::jthread([&out, title, made] {
    HWND w = platform::win::hidden_window(kClass, knockProc, title.c_str(), false);
    if (w != nullptr) SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&out.on_notice_));
    out.window_ = w;
    SetEvent(made);
    if (w == nullptr) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    // A window can only be destroyed by the thread that created it.
    DestroyWindow(w);
  });
  WaitForSingleObject(made, 5000);
  return Role::first;
}

SingleInstance::~SingleInstance() {
  // WM_QUIT makes GetMessageW return 0, which lets the join below finish.
  if (window_ != nullptr) PostMessageW(static_cast<HWND>(window_), WM_QUIT, 0, 0);
  if (loop_.joinable()) loop_.join();
  if (mutex_ != nullptr) CloseHandle(static_cast<HANDLE>(mutex_));
}

}  // namespace corvane::desktop::shell
