// corvane-agent doctor: every check support asks for, one line each (or one JSON document).

#include <cerrno>
#include <cstdio>

#include "agent/commands.hpp"
#include "agent/pkg/core/logger.hpp"
#include "agent/pkg/doctor/doctor.hpp"

namespace corvane::agent {

// Rejects an unknown word with status 2 before any check runs, then renders the whole report into
// one string, so text and JSON share the same write and exit path.
int cmdDoctor(const Args& args) {
  bool as_json = false;
  for (const auto& a : args) {
    if (a == "--json" || a == "-json") {
      as_json = true;
    } else {
      std::fprintf(stderr, "doctor: unknown argument %s (only --json is known)\n", a.c_str());
      return 2;
    }
  }
  doctor::Report report = doctor::Run(Context::background(), doctor::DefaultOptions());
  std::string out = as_json ? json::dump(report.JSON(), 2) + "\n" : report.Text();
  // Output to a file or pipe is buffered, so a full disk may show only at the flush.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    Logger(stderr, Logger::Zone::local).printf("corvane-agent: write report: {}", system_error(errno));
    return 1;
  }
  return report.Failed() ? 1 : 0;
}

}  // namespace corvane::agent
