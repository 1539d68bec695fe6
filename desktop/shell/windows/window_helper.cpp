// Test-only stand-in for a person at the PC:
//   corvane_window_helper http://...      the browser: appends the address to the file named by
//                                         CORVANE_TEST_URL_FILE and ends
//   corvane_window_helper tray <item id>  a click on the tray menu's item
//   corvane_window_helper tray menu       a right click on the icon (menu), and its closing (close-menu)
//   corvane_window_helper tray            whether the tray's window is there (status 0)

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wcsncmp(argv[1], L"http", 4) == 0) {
    const wchar_t* path = _wgetenv(L"CORVANE_TEST_URL_FILE");
    if (path == nullptr) return 2;
    char url[8192];
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, url, sizeof url - 1, nullptr, nullptr);
    if (n <= 0) return 2;
    url[n - 1] = '\n';
    // Appended to the test's own file, never through a link in its place.
    HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 2;
    DWORD wrote = 0;
    BOOL ok = WriteFile(f, url, static_cast<DWORD>(n), &wrote, nullptr);
    CloseHandle(f);
    return ok && wrote == static_cast<DWORD>(n) ? 0 : 2;
  }
  if (argc >= 2 && std::wcscmp(argv[1], L"tray") == 0) {
    HWND tray = FindWindowW(L"CorvaneTray", nullptr);
    if (tray == nullptr) return 1;
    if (argc < 3) return 0;
    // The menu as a right click on the icon opens it, and closed again as a click elsewhere does.
    if (std::wcscmp(argv[2], L"menu") == 0) return PostMessageW(tray, WM_APP + 1, 1, WM_RBUTTONUP) != 0 ? 0 : 3;
    if (std::wcscmp(argv[2], L"close-menu") == 0) return PostMessageW(tray, WM_CANCELMODE, 0, 0) != 0 ? 0 : 3;
    DWORD_PTR result = 0;
    WPARAM id = static_cast<WPARAM>(std::wcstoul(argv[2], nullptr, 10));
    return SendMessageTimeoutW(tray, WM_COMMAND, id, 0, SMTO_ABORTIFHUNG, 10000, &result) != 0 ? 0 : 3;
  }
  std::fwprintf(stderr, L"usage: corvane_window_helper http://... | tray [item id]\n");
  return 2;
}
