// A small program the Windows platform tests run as a child:
//   seal TEXT         prints TEXT protected, as hexadecimal
//   sleep MS          sleeps, then exits 0
//   tree FILE         starts "sleep 60000" as its own child, writes that child's id to FILE, sleeps
//   orphan FILE       as tree, but exits at once
//   echo OUT ERR CODE writes OUT to standard output and ERR to standard error, exits with CODE
//   env NAME          writes the value of the environment variable NAME
//   detached LOG TEXT without standard streams logs to LOG; writes TEXT to both streams

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/protect.hpp"

namespace {

DWORD start_sleeper() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = std::wstring(L"\"") + self + L"\" sleep 60000";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "seal" && argc > 2) {
    auto sealed = corvane::platform::protect(argv[2]);
    if (!sealed) return 2;
    for (unsigned char c : *sealed) std::printf("%02x", c);
    return 0;
  }
  if (mode == "sleep" && argc > 2) {
    Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    return 0;
  }
  if ((mode == "tree" || mode == "orphan") && argc > 2) {
    DWORD pid = start_sleeper();
    if (pid == 0) return 3;
    std::string tmp = std::string(argv[2]) + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fprintf(f, "%lu", static_cast<unsigned long>(pid));
      std::fclose(f);
      MoveFileExA(tmp.c_str(), argv[2], MOVEFILE_REPLACE_EXISTING);
    }
    if (mode == "tree") Sleep(60000);
    return 0;
  }
  if (mode == "echo" && argc > 4) {
    std::fputs(argv[2], stdout);
    std::fputs(argv[3], stderr);
    return std::atoi(argv[4]);
  }
  if (mode == "env" && argc > 2) {
    if (const char* v = std::getenv(argv[2])) std::fputs(v, stdout);
    return 0;
  }
  if (mode == "detached" && argc > 3) {
    corvane::platform::output_to_file_when_detached(argv[2]);
    std::fprintf(stdout, "%s out\n", argv[3]);
    std::fprintf(stderr, "%s err\n", argv[3]);
    return 0;
  }
  return 64;
}
