// The data protection API in machine scope: any account of this PC can reveal what another
// protected, and no other PC can. crypt32 is bound by name on first use.

#include <mutex>

#include "agent/pkg/platform/windows/win.hpp"

#include <wincrypt.h>

#include "agent/pkg/platform/protect.hpp"

namespace corvane::platform {
namespace {

using ProtectFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using UnprotectFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);

struct Crypt32 {
  ProtectFn protect = nullptr;
  UnprotectFn unprotect = nullptr;
  DWORD load_error = 0;
};

const Crypt32& crypt32() {
  static std::once_flag once;
  static Crypt32 fns;
  std::call_once(once, [] {
    HMODULE m = LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) {
      fns.load_error = GetLastError();
      return;
    }
    fns.protect = reinterpret_cast<ProtectFn>(reinterpret_cast<void*>(GetProcAddress(m, "CryptProtectData")));
    fns.unprotect = reinterpret_cast<UnprotectFn>(reinterpret_cast<void*>(GetProcAddress(m, "CryptUnprotectData")));
    if (!fns.protect || !fns.unprotect) fns.load_error = GetLastError();
  });
  return fns;
}

DATA_BLOB blob_of(std::string_view bytes) {
  DATA_BLOB b{};
  b.cbData = static_cast<DWORD>(bytes.size());
  // A zero length goes with no address.
  b.pbData = bytes.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return b;
}

std::string take(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

}  // namespace

Result<std::string> protect(std::string_view plain) {
  const Crypt32& c = crypt32();
  if (!c.protect) return fail(win::call_error("CryptProtectData", c.load_error));
  DATA_BLOB in = blob_of(plain), out{};
  if (!c.protect(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out)) {
    return fail(win::call_error("CryptProtectData", GetLastError()));
  }
  return take(out);
}

Result<std::string> unprotect(std::string_view sealed) {
  const Crypt32& c = crypt32();
  if (!c.unprotect) return fail(win::call_error("CryptUnprotectData", c.load_error));
  DATA_BLOB in = blob_of(sealed), out{};
  if (!c.unprotect(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out)) {
    return fail(win::call_error("CryptUnprotectData", GetLastError()));
  }
  return take(out);
}

// The system keeps the machine's key; there is no file of ours.
std::string machine_key_path() { return {}; }

}  // namespace corvane::platform
