// Runs a Linux program for a Windows program under Wine, which starts Linux programs but hands
// back nothing to wait on, end or read from. The shim stands for the program: its output comes
// out of the shim's, it ends with the program's status, and the program ends soon after the
// shim is ended. CORVANE_DATA_DIR, when a Windows path, reaches the program as its Linux path.
//
//   wine_shim PROGRAM [ARGS...]

#include <windows.h>

#include <cstdio>
#include <thread>

#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

int main(int argc, char** argv) {
  using namespace corvane::testutil;
  if (argc < 2) {
    std::fputs("usage: wine_shim PROGRAM [ARGS...]\n", stderr);
    return 64;
  }
  try {
    Env env;
    if (std::string dir = std::getenv("CORVANE_DATA_DIR") ? std::getenv("CORVANE_DATA_DIR") : ""; !dir.empty()) {
      env["CORVANE_DATA_DIR"] = unix_path(dir);
    }
    TempDir tmp;
    Child child(std::vector<std::string>(argv + 1, argv + argc), env, tmp.file("output"));
    size_t sent = 0;
    for (;;) {
      int status = child.wait(std::chrono::milliseconds(50));
      std::string out = child.output();
      if (out.size() > sent) {
        std::fwrite(out.data() + sent, 1, out.size() - sent, stdout);
        std::fflush(stdout);
        sent = out.size();
      }
      if (status >= 0) return status;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wine_shim: %s\n", e.what());
    return 70;
  }
}
