/*
 * Converts text between UTF-8 and the UTF-16 of Windows calls, words system error codes, and
 * creates windows that are never shown. A code passes through error_text, which narrows the
 * system's message, before path_error or call_error puts the context in front. Nothing here calls
 * GetLastError, so callers must fetch the code before another call overwrites it.
 */
#include "agent/pkg/platform/windows/win.hpp"

namespace corvane::platform::win {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Measures first, then converts; with an explicit length the count includes no terminator, so
  // the two bytes of "é" give n = 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  // IGNORE_INSERTS leaves placeholders such as %1 as text, since no arguments are passed for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(std::wstring_view(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // Covers codes the system has no message for.
  if (text.empty()) text = "system error " + std::to_string(code);
  // Lower case first, as the rest of the system words its errors.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) text[0] += 'a' - 'A';
  return text;
}

Error path_error(std::string_view op, std::string_view path, DWORD code) {
  return errorf("{} {}: {}", op, path, error_text(code));
}

Error call_error(std::string_view what, DWORD code) { return errorf("{}: {}", what, error_text(code)); }

HWND hidden_window(const wchar_t* cls, WNDPROC proc, const wchar_t* title, bool top_level) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = inst;
  wc.lpszClassName = cls;
  // For a class already registered this fails harmlessly: the window uses the earlier
  // registration, including its `proc`.
  RegisterClassExW(&wc);
  return top_level ? CreateWindowExW(WS_EX_TOOLWINDOW, cls, title, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr)
                   : CreateWindowExW(0, cls, title, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, nullptr);
}

}  // namespace corvane::platform::win
