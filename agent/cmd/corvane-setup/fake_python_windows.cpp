// A stand-in interpreter for setup's tests on Windows. Copied under any name (python.exe,
// py.exe, corvane-agent.exe), it reads what to do from a file beside it with its own name
// and ".says": a version to print for the probe, "-3 <version>" to answer only when started
// as the launcher is (with -3 first), or "sleep" to wait for a minute.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string self = argc > 0 ? argv[0] : "";
  if (self.size() > 4 && self.ends_with(".exe")) self.resize(self.size() - 4);
  std::ifstream in(self + ".says");
  std::string says((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (says == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (says.starts_with("-3 ")) {
    if (argc < 2 || std::string(argv[1]) != "-3") return 2;
    says = says.substr(3);
  }
  if (says.empty()) return 3;
  std::printf("%s\n", says.c_str());
  return 0;
}
