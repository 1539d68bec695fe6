/*
 * Starts the built agent as a child process and checks what its command line shows a user: exit
 * status, standard output and standard error. The fixture gives each test its own temporary folder
 * and points the agent's state and machine key into it through environment variables. Help text is
 * compared whole, so a changed command or description in the agent needs the same change in
 * usage_for.
 */
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::agent {
namespace {

using testutil::run_program;

// Both streams go through lf_lines, so expected texts can be written with plain \n for every
// platform.
testutil::ProgramResult lines(testutil::ProgramResult r) {
  r.out = testutil::lf_lines(std::move(r.out));
  r.err = testutil::lf_lines(std::move(r.err));
  return r;
}

const std::string kAgent = CORVANE_AGENT_BIN;
// The name usage gives the program: its file name as started ("corvane-agent.exe" on Windows).
const std::string kProgram = platform::base_of(kAgent);

// The heading names corvane-agent whatever the file is called; only the usage line follows the
// name the program was started under.
std::string usage_for(const std::string& program) {
  return std::string("corvane-agent ") + CORVANE_VERSION + "\n\nusage: " + program +
         " <command>\n\n"
         "  run              supervise the engine and report to head office (default)\n"
         "  claim <code>     link this PC to a shop, using an installation code\n"
         "  status           what this PC is and whether it is claimed\n"
         "  paths            where this install reads and writes\n"
         "  doctor [--json]  check everything support asks about, one line each\n";
}

class AgentCli : public ::testing::Test {
 protected:
  testutil::TempDir state;
  // The "root" folder is only named here, never created, which lets a test prove that a command
  // left nothing behind.
  testutil::ProgramResult run(const std::vector<std::string>& args, const std::string& argv0 = "",
                              const std::string& cloud = "") {
    testutil::ProgramOptions o;
    o.env["CORVANE_DATA_DIR"] = state.file("root");
    o.env["CORVANE_MACHINE_KEY"] = state.file("machine.key");
    o.env["CORVANE_CLOUD"] = cloud;
    o.argv0 = argv0;
    return lines(run_program(kAgent, args, o));
  }
};

// Command names are case-sensitive, and the first word decides: a known command after an unknown
// one does not rescue it. Help exits 0 yet still prints to standard error. A refused flag is
// reported with one dash and without its value, so --verbose=1 becomes -verbose. An argument that
// doctor refuses gets doctor's own message without the usage text.
TEST_F(AgentCli, UsageAndOptionsExitStatuses) {
  std::string usage = usage_for(kProgram);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"Status"}, 2, usage},
      {{"frobnicate", "paths"}, 2, usage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"--verbose=1", "paths"}, 2, "flag provided but not defined: -verbose\n" + usage},
      {{"---x"}, 2, "bad flag syntax: ---x\n" + usage},
      {{"-h"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-help", "paths"}, 0, usage},
      {{"doctor", "--verbose"}, 2, "doctor: unknown argument --verbose (only --json is known)\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST_F(AgentCli, UsageNamesTheProgramAsInvoked) {
#ifdef _WIN32
  // Windows gives a program the name of its file: start a renamed copy.
  testutil::TempDir bin;
  std::string renamed = platform::join(bin.path(), "renamed-agent.exe");
  std::filesystem::copy_file(kAgent, renamed);
  testutil::ProgramOptions o;
  o.env["CORVANE_DATA_DIR"] = state.file("root");
  auto r = lines(run_program(renamed, {"nope"}, o));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, usage_for("renamed-agent.exe"));
#else
  // Here the parent chooses argv[0], so the same binary runs under a made-up path, and only the
  // last part of that path may appear.
  auto r = run({"nope"}, "/some/where/renamed-agent");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, usage_for("renamed-agent"));
#endif
}

TEST_F(AgentCli, CommandErrorsExitOneWithADatedLine) {
  // The dot does not match a newline and regex_match must cover the whole text, so a second line
  // of output fails the test.
  const std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d corvane-agent: \S.*\n$)");
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      // A code that begins with a dash still reaches claim, which sends it nowhere but https.
      {{"claim", "-abc-123"}, R"(corvane-agent: refusing to send the installation code unencrypted to "ho.example")"},
      {{"--", "claim", "x"}, R"(corvane-agent: refusing to send the installation code unencrypted to "ho.example")"},
  };
  for (const auto& c : cases) {
    // The plain http address makes claim refuse before it sends anything, so no server is needed.
    // The second row shows that "--" ends the options and the command after it still runs.
    auto r = run(c.args, "", "http://ho.example");
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
}

TEST_F(AgentCli, PathsPrintsOneSortedLineAndCreatesNothing) {
  auto r = run({"paths"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // The first newline is also the last character: exactly one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  auto j = nlohmann::json::parse(r.out);
  std::string root = platform::absolute(state.file("root")).value();
  EXPECT_EQ(j["state_root"], root);
  EXPECT_EQ(j["agent_config"], platform::join(root, "agent.json"));
  EXPECT_EQ(j["spool"], platform::join(root, "spool"));
  EXPECT_EQ(j["engine_log"], platform::join(root, "engine.log"));
  EXPECT_EQ(j["version"], CORVANE_VERSION);
  EXPECT_EQ(j["install_root"], platform::dir_of(kAgent));
  // Keys in sorted order, exactly these six.
  std::vector<std::string> keys;
  // Keys are picked from the raw text, because nlohmann::json sorts object keys when it parses and
  // would hide the order in which they were printed.
  std::regex key(R"re("([a-z_]+)":)re");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), key); it != std::sregex_iterator(); ++it) {
    keys.push_back((*it)[1]);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_config", "engine_log", "install_root", "spool", "state_root",
                                            "version"}));
  // Asking for the paths must not create the state folder.
  EXPECT_FALSE(testutil::exists(root));
}

TEST_F(AgentCli, PathsEscapesHtmlCharacters) {
  testutil::ProgramOptions o;
  o.env["CORVANE_DATA_DIR"] = "/tmp/a<b>&c";
  auto r = run_program(kAgent, {"paths"}, o);
  ASSERT_EQ(r.status, 0);
#ifdef _WIN32
  const char* want = R"(tmp\\a\u003cb\u003e\u0026c")";  // Z:\tmp\a<b>&c under Wine
#else
  const char* want = R"("state_root":"/tmp/a\u003cb\u003e\u0026c")";
#endif
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
}

}  // namespace
}  // namespace corvane::agent
