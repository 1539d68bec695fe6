#include "agent/commands.hpp"

#include <chrono>
#include <cstdio>

#include "agent/pkg/core/json.hpp"
#include "agent/pkg/core/logger.hpp"
#include "agent/pkg/paths/paths.hpp"
#include "agent/pkg/platform/filelock.hpp"
#include "agent/pkg/platform/owner.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/service.hpp"

namespace corvane::agent {

namespace {

constexpr const char* kVersion = CORVANE_VERSION;

void usage(const std::string& program) {
  std::fputs(fmt::format("corvane-agent {}\n\nusage: {} <command>\n\n"
                         "  run              supervise the engine and report to head office (default)\n"
                         "  claim <code>     link this PC to a shop, using an installation code\n"
                         "  status           what this PC is and whether it is claimed\n"
                         "  paths            where this install reads and writes\n"
                         "  doctor [--json]  check everything support asks about, one line each\n",
                         kVersion, program)
                 .c_str(),
             stderr);
}

enum class Parsed { ok, help, bad };

// The program declares no options: everything before the first plain word is an option and
// none is known, except the help request. "--" ends the options and is consumed.
Parsed parse_options(const Args& words, size_t& next, std::string& complaint) {
  for (next = 0; next < words.size(); next++) {
    const std::string& s = words[next];
    if (s.size() < 2 || s[0] != '-') return Parsed::ok;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        next++;
        return Parsed::ok;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      complaint = "bad flag syntax: " + s;
      return Parsed::bad;
    }
    name = name.substr(0, name.find('='));
    if (name == "h" || name == "help") return Parsed::help;
    complaint = "flag provided but not defined: -" + name;
    return Parsed::bad;
  }
  return Parsed::ok;
}

}  // namespace

Result<void> cmdPaths(const Args&) {
  json::Json m = {
      {"version", kVersion},
      {"install_root", paths::InstallRoot()},
      {"state_root", paths::StateRoot()},
      {"agent_config", paths::AgentConfig()},
      {"spool", paths::SpoolDir()},
      {"engine_log", paths::EngineLog()},
  };
  std::string line = json::dump(m) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

namespace {
int run_command(const std::string& program, const std::string& command, const Args& rest);
}  // namespace

int agent_main(int argc, char** argv) {
  std::string program = platform::base_of(argc > 0 && argv[0] ? argv[0] : "");
  Args words(argv + (argc > 0 ? 1 : 0), argv + argc);

  size_t next = 0;
  std::string complaint;
  switch (parse_options(words, next, complaint)) {
    case Parsed::help:
      usage(program);
      return 0;
    case Parsed::bad:
      std::fprintf(stderr, "%s\n", complaint.c_str());
      usage(program);
      return 2;
    case Parsed::ok:
      break;
  }

  std::string command = next < words.size() ? words[next] : "run";
  Args rest(words.begin() + static_cast<std::ptrdiff_t>(std::min(next + 1, words.size())), words.end());
  // The service manager starts "run --service": the dispatcher is reached before anything
  // else, and the run's output goes to the log file, since a service has no console.
  if (command == "run" && rest == Args{"--service"}) {
    auto served = platform::serve_as_service(platform::names::kServiceName, paths::AgentLog(),
                                             [&] { return run_command(program, command, {}); });
    if (!served) {
      Logger(stderr, Logger::Zone::local).printf("corvane-agent: {}", served.error());
      return 1;
    }
    return *served;
  }
  return run_command(program, command, rest);
}

namespace {

int run_command(const std::string& program, const std::string& command, const Args& rest) {
  Result<void> r;
  if (command == "run" || command == "claim" || command == "status" || command == "doctor") {
    // Before anything reads or writes the state: never as the administrator on a shared
    // install, and new files open to the group there.
    if (auto dropped = platform::drop_to_service_account(); !dropped) {
      Logger(stderr, Logger::Zone::local).printf("corvane-agent: {}", dropped.error());
      return 1;
    }
    platform::share_new_files();
    // The service account can't make the machine-wide state; setup does. The doctor says so itself.
    if (command != "doctor" && platform::shared_state() && !platform::file_stamp(paths::StateRoot()).exists) {
      Logger(stderr, Logger::Zone::local)
          .printf("corvane-agent: this PC is not set up yet ({} is missing) - run corvane-setup as root", paths::StateRoot());
      return 1;
    }
  }
  if (command == "run") {
    r = cmdRun(rest);
  } else if (command == "claim") {
    r = cmdClaim(rest);
  } else if (command == "status") {
    r = cmdStatus(rest);
  } else if (command == "doctor") {
    return cmdDoctor(rest);
  } else if (command == "paths") {
    r = cmdPaths(rest);
  } else {
    usage(program);
    return 2;
  }
  if (!r) {
    Logger(stderr, Logger::Zone::local).printf("corvane-agent: {}", r.error());
    return 1;
  }
  return 0;
}

}  // namespace

}  // namespace corvane::agent
