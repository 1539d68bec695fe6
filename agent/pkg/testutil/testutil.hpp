#pragma once
// Helpers for tests: temporary folders, environment overrides, programs run to completion, free ports.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testutil {

// A fresh folder under TMPDIR, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

struct ProgramOptions {
  std::optional<std::string> cwd;
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
  std::string argv0;                                       // empty: the program path
  std::chrono::seconds timeout{60};
};

// Runs a program to completion and captures both output streams.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const ProgramOptions& opts = {});

// On Windows, a program's text output with its CRLF line ends made LF, so one expectation
// serves both systems. Unchanged on Linux.
std::string lf_lines(std::string text);

// A loopback TCP port nobody listens on right now.
int free_port();

// Polls `cond` every 10 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);
bool exists(const std::string& path);
// Names in a folder, sorted, "." and ".." left out.
std::vector<std::string> list_dir(const std::string& dir);

// `path` as this machine's Linux programs (the broker, the simulators) see it: the same path on
// Linux; under Wine, the Linux file a Windows path stands for.
std::string unix_path(const std::string& path);

// The system's wording for a file that does not exist, as errors quote it.
std::string missing_file_text();

// Where the build puts its programs (CORVANE_BUILD_DIR), and the source tree.
std::string build_dir();
std::string source_dir();

}  // namespace corvane::testutil
