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
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, url, sizeof url, nullptr, nullptr);
    FILE* f = _wfopen(path, L"ab");
    if (f == nullptr || n <= 0) return 2;
    std::fprintf(f, "%s\n", url);
    std::fclose(f);
    return 0;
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
