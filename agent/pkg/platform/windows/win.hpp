#pragma once
// Helpers the Windows side shares: text crosses the system boundary as UTF-16, and the
// system's error codes become errors with the system's own wording.

#include <windows.h>

#include <string>
#include <string_view>

#include "agent/pkg/core/error.hpp"

namespace corvane::platform::win {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for `code` (GetLastError's value), without the trailing full stop and line end.
std::string error_text(DWORD code);
// "<op> <path>: <system text>".
Error path_error(std::string_view op, std::string_view path, DWORD code);
// "<what>: <system text>".
Error call_error(std::string_view what, DWORD code);

// Closes a handle once, whatever path leaves the scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }
  [[nodiscard]] HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace corvane::platform::win

#include <vector>

#include "agent/pkg/platform/process.hpp"

namespace corvane::platform::win {

// A window of class `cls` (registered on first use, with `proc`) that is never shown: a
// message-only one, or with `top_level` a top-level tool window, which broadcasts such as the
// shell's and the sign-out notice reach. Null when the system made none (GetLastError tells).
HWND hidden_window(const wchar_t* cls, WNDPROC proc, const wchar_t* title, bool top_level);

// The command line the C runtime of the child splits back into exactly `args`.
std::wstring command_line(const std::vector<std::string>& args);

// `program` as a path: a name with a separator stays as it is; a bare name is looked up in the
// program's folder's PATH with the extensions of PATHEXT. Nothing when none is found.
std::optional<std::string> find_program(std::string_view name);

// Whether two name=value entries (or bare names) name one variable: case does not matter, and
// a leading "=" belongs to the name (the shell's "=C:" entries).
bool same_env_name(std::string_view a, std::string_view b);

// Starts `spec` with the three standard handles given (null: the NUL device), inheriting
// those handles only. The failure text names the program and the system's reason.
Result<PROCESS_INFORMATION> spawn(const ProcessSpec& spec, HANDLE in, HANDLE out, HANDLE err, DWORD flags);

}  // namespace corvane::platform::win
