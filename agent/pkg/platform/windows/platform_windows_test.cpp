/*
 * Runs the platform layer against the real system: sealing of secrets, job confinement, command
 * capture, stop signals, process scans, paths, files and ownership. Tests that need a second
 * process start the helper program, whose first argument picks what it does, and learn the results
 * through its output, exit code or a pid file. Tests that write files work mostly in fresh folders
 * with random names, so runs do not meet each other's files. Waits for other processes are polled
 * or bounded, as those processes start and end in their own time.
 */
#include "agent/pkg/platform/windows/win.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "agent/pkg/platform/command.hpp"
#include "agent/pkg/platform/confine.hpp"
#include "agent/pkg/platform/filelock.hpp"
#include "agent/pkg/platform/owner.hpp"
#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/process.hpp"
#include "agent/pkg/platform/procs.hpp"
#include "agent/pkg/platform/protect.hpp"
#include "agent/pkg/platform/pipeline_lock.hpp"
#include "agent/pkg/platform/roots.hpp"
#include "agent/pkg/platform/service.hpp"
#include "agent/pkg/platform/signals.hpp"
#include "agent/pkg/platform/windows/stop_windows.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// The build supplies this path as a macro; the process scan test also uses its last part as the
// program name to look for.
const std::string kHelper = CORVANE_TEST_HELPER;

// Two digits make one byte, so "4a4b" gives "JK". An odd last digit is ignored, and std::stoi
// throws when a pair does not start with a hex digit.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A fresh folder of the test's own under the temporary folder.
std::string temp_dir() {
  wchar_t buf[MAX_PATH];
  GetTempPathW(MAX_PATH, buf);
  auto name = random_hex(8);
  std::string dir = join(win::narrow(buf), "corvane-test-" + name.value());
  EXPECT_TRUE(make_dirs(dir).has_value());
  return dir;
}

// The whole environment is handed over as a plain list, so a test can append entries to the spec
// before it starts the helper.
ProcessSpec helper(std::vector<std::string> args) {
  return ProcessSpec{.program = kHelper, .args = std::move(args), .env = environment()};
}

bool ended_within(DWORD pid, std::chrono::milliseconds limit) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A pid that can't be opened is taken as already ended. A limit of 0ms makes the wait below a
  // mere look at whether the process still runs.
  if (h == nullptr) return true;
  DWORD r = WaitForSingleObject(h, static_cast<DWORD>(limit.count()));
  CloseHandle(h);
  return r == WAIT_OBJECT_0;
}

DWORD read_pid(const std::string& file, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // The file may exist before its number has been written, so an empty one counts as not ready
    // and is read again.
    if (auto text = read_file(file); text && !text->empty()) return static_cast<DWORD>(std::stoul(*text));
    std::this_thread::sleep_for(20ms);
  }
  // Zero stands for a pid that never came; Windows gives that number to no ordinary process.
  return 0;
}

TEST(WindowsProtect, SealedByOneProcessOpensInAnother) {
  auto r = run_captured(helper({"seal", "broker password"}), 60s);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->status.success()) << r->status.text();
  // The helper prints the sealed bytes as hex, which keeps binary data whole on its way through
  // the pipe.
  auto plain = unprotect(unhex(r->out));
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(*plain, "broker password");
}

TEST(WindowsProtect, AlteredByteFails) {
  auto sealed = protect("agent tökén");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  // The secret must not be readable in the sealed form, even in part.
  EXPECT_EQ(sealed->find("agent"), std::string::npos);
  EXPECT_EQ(unprotect(*sealed).value(), "agent tökén");
  // The end of the sealed form is its integrity check over everything before it.
  for (size_t at : {sealed->size() - 1, sealed->size() - 2}) {
    std::string bad = *sealed;
    // Flipping the lowest bit changes the byte whatever its value was, so the altered copy can't
    // equal the original.
    bad[at] ^= 0x01;
    auto r = unprotect(bad);
    EXPECT_FALSE(r.has_value()) << "byte " << at;
    if (!r) {
      EXPECT_TRUE(r.error().text().starts_with("CryptUnprotectData: ")) << r.error().text();
    }
  }
  // Empty input has to be an error, not an empty secret.
  EXPECT_FALSE(unprotect("").has_value());
}

TEST(WindowsConfine, KillingTheJobEndsChildAndGrandchild) {
  std::string dir = temp_dir();
  std::string pid_file = join(dir, "grandchild.pid");
  auto p = start_confined(helper({"tree", pid_file}));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  // Without a job, kill would end only the direct child and the grandchild check below would fail
  // for another reason, so confinement is required first.
  ASSERT_FALSE((*p)->confine_error().has_value()) << (*p)->confine_error()->text();
  DWORD grandchild = read_pid(pid_file, 30s);
  ASSERT_NE(grandchild, 0u);
  // The grandchild must be seen alive before the kill, or its absence afterwards would prove
  // nothing.
  EXPECT_FALSE(ended_within(grandchild, 0ms));
  Context ctx = Context::background().with_cancel();
  // Cancelling before the wait makes wait take its kill path at once while the child still runs.
  // The job is then ended with exit code 1, which is why success is expected to be false.
  ctx.cancel();
  auto st = (*p)->wait(ctx, 2s);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_FALSE(st->success());
  EXPECT_TRUE(ended_within(static_cast<DWORD>((*p)->pid()), 5s));
  EXPECT_TRUE(ended_within(grandchild, 5s));
}

TEST(WindowsConfine, ReleaseEndsWhatAChildLeftBehind) {
  std::string dir = temp_dir();
  std::string pid_file = join(dir, "orphan.pid");
  auto p = start_confined(helper({"orphan", pid_file}));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  // The child ends by itself here, so wait returns its status without killing anything and the job
  // stays open. The grandchild therefore lives until release closes the job handle, which ends
  // whatever is still in it.
  auto st = (*p)->wait(Context::background(), 2s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success()) << st->text();
  DWORD grandchild = read_pid(pid_file, 30s);
  ASSERT_NE(grandchild, 0u);
  EXPECT_FALSE(ended_within(grandchild, 200ms));
  (*p)->release();
  EXPECT_TRUE(ended_within(grandchild, 5s));
}

TEST(WindowsConfine, OutputArrivesThroughOnePipe) {
  auto p = start_confined(helper({"echo", "out ", "err", "3"}));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  std::string got;
  char buf[256];
  for (;;) {
    auto n = (*p)->read_output(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    // A count of zero marks the end of output: it comes when the last write end of the pipe is
    // closed. Reading to that point first means all the output is in hand before the exit code is
    // checked.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  auto st = (*p)->wait(Context::background(), 2s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->text(), "exit status 3");
  // Both streams share one pipe, so the test asks only that each text is there, not in which
  // order.
  EXPECT_NE(got.find("out"), std::string::npos);
  EXPECT_NE(got.find("err"), std::string::npos);
}

TEST(WindowsCommand, CapturesBothStreamsAndTheExitCode) {
  // The quotes inside the first argument check that it survives being joined into a Windows
  // command line and split again by the child.
  auto r = run_captured(helper({"echo", "to \"out\"", "to err", "7"}), 60s);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->out, "to \"out\"");
  EXPECT_EQ(r->err, "to err");
  EXPECT_EQ(r->status.code, 7);
  auto missing = run_captured(ProcessSpec{.program = "no-such-program-here"}, 5s);
  ASSERT_FALSE(missing.has_value());
  // The error must name the program that could not be started, or the caller could not tell which
  // one was missing.
  EXPECT_NE(missing.error().text().find("no-such-program-here"), std::string::npos);
}

// "Path" and "PATH" are one variable: what is set last is what the child sees, once.
TEST(WindowsCommand, EnvironmentNamesIgnoreCase) {
  // The later entry replaces both value and spelling: "PATH=C:\new" ousts "Path=C:\old", and "a=2"
  // ousts "A=1". Windows keeps a current folder per drive in names such as "=C:", so the leading
  // "=" belongs to the name and does not end it.
  auto merged = merge_env({"Path=C:\\old", "A=1", "=C:=C:\\"}, {"PATH=C:\\new", "a=2"});
  EXPECT_EQ(merged, (std::vector<std::string>{"=C:=C:\\", "PATH=C:\\new", "a=2"}));

  auto spec = helper({"env", "CORVANE_CASE_TEST"});
  // These go in behind merge_env, straight into the spec, so the start of the process itself must
  // reduce the two spellings to one.
  spec.env.push_back("corvane_case_test=first");
  spec.env.push_back("CORVANE_CASE_TEST=last");
  auto r = run_captured(spec, 60s);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->out, "last");
}

TEST(WindowsSignals, ConsoleBreakEndsTheContext) {
  Context ctx = Context::background().with_cancel();
  {
    // The handler must be in place before the event is raised; the default answer to a console
    // break is to end the process, here the test program.
    StopSignals stop(ctx);
    // Run without a console (as under a test runner), the event needs one of its own.
    if (GetConsoleWindow() == nullptr) AllocConsole();
    // Group 0 addresses every process that shares this console, this one included.
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
      // Wine without a terminal of its own delivers no console events at all.
      GTEST_SKIP() << "this system delivers no console events here: " << win::error_text(GetLastError());
    }
    // Console events arrive on a thread of their own, so the context is polled, for at most about
    // 5 seconds (500 times 10ms).
    for (int i = 0; i < 500 && !ctx.done(); i++) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ctx.done());
  }
}

// Started from a console rather than by the service manager, the service's run does not start.
TEST(WindowsService, OutsideTheServiceManagerNothingRuns) {
  bool ran = false;
  auto r = serve_as_service("CorvaneAgentTest", "C:\\nowhere\\agent.log", [&] {
    ran = true;
    return 0;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("leave out --service"), std::string::npos) << r.error().text();
  EXPECT_FALSE(ran);
  // The refused start must not leave the process believing that it runs as a service.
  EXPECT_FALSE(run_as_service());
}

// The manager's stop may come before the run listens for it: the run then ends as it starts.
TEST(WindowsService, AStopBeforeTheRunListensEndsItAtOnce) {
  // The order is the point: the stop comes while no StopSignals exists, so it has to be remembered
  // until one is made.
  win::stop_run();
  Context ctx = Context::background().with_cancel();
  StopSignals stop(ctx);
  EXPECT_TRUE(ctx.done());
}

TEST(WindowsProcs, TheScanFindsARunningProgramByName) {
  auto p = start_confined(helper({"sleep", "30000"}));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  std::string name = base_of(kHelper);
  std::string upper = name;
  // Asking in capitals shows that names are compared without regard to case. The cast to unsigned
  // char is needed because std::toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string_view names[] = {"no-such-program.exe", upper};
  // Other tests of this program may run helpers of their own at the same time.
  auto ours = [&](const std::vector<RunningProcess>& found) {
    // Matched by pid, since a name alone could belong to another test's helper.
    return std::any_of(found.begin(), found.end(), [&](const RunningProcess& r) { return r.pid == (*p)->pid(); });
  };
  std::vector<RunningProcess> found;
  // A new process may not show in the first scan, so it is repeated for up to about 5 seconds.
  for (int i = 0; i < 100 && !ours(found); i++) {
    found = running_programs(names);
    if (!ours(found)) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ours(found));
  // The result carries the name as it was asked for, not as the system spells it; the other name
  // matches nothing.
  for (const auto& r : found) EXPECT_EQ(r.name, upper);
  EXPECT_EQ(running_program(names), upper);
  (*p)->kill(1s);
  // The calling process is never among them (other runs of this test program may be).
  std::string self = base_of(self_path().value());
  std::string_view me[] = {self};
  for (const auto& r : running_programs(me)) EXPECT_NE(r.pid, static_cast<int>(GetCurrentProcessId()));
}

// Public roots for TLS come from the system store (Wine fills it from the host's).
TEST(WindowsRoots, TheSystemStoreHoldsRoots) { EXPECT_FALSE(system_root_certs().empty()); }

TEST(WindowsPaths, AbsolutePaths) {
  for (const char* p : {"C:\\x", "c:/x", "\\\\host\\share", "\\x", "/usr/bin/python3"}) EXPECT_TRUE(is_absolute(p)) << p;
  // "C:x" and "C:" fail because no separator follows the drive: both depend on that drive's
  // current folder.
  for (const char* p : {"", "x", "engine\\corvane.exe", "C:x", "C:", ".\\x"}) EXPECT_FALSE(is_absolute(p)) << p;
}

TEST(WindowsPaths, CleanJoinAndNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"D:\\x\\state", "D:\\x\\state"},       {"D:/x//state/", "D:\\x\\state"}, {"C:\\a\\..\\..\\b", "C:\\b"},
      {"a\\.\\b\\..\\c", "a\\c"},            {"..\\a", "..\\a"},                {"\\\\server\\share\\x", "\\\\server\\share\\x"},
      {"", "."},
  };
  // For example "a\.\b\..\c" drops the ".", then ".." takes "b" away again, leaving "a\c". The
  // server path keeps both of its leading separators.
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
  EXPECT_EQ(join("C:\\ProgramData", "Corvane"), "C:\\ProgramData\\Corvane");
  EXPECT_EQ(dir_of("C:\\a\\b.txt"), "C:\\a");
  EXPECT_EQ(base_of("C:\\a\\b.txt"), "b.txt");
  EXPECT_EQ(names::kAgentProgram, "corvane-agent.exe");
  EXPECT_EQ(names::kEngineProgram, "engine\\corvane.exe");

  // A null value removes the variable from this process, which brings out the built-in folder;
  // getenv asks the system each time, so the change is seen at once.
  SetEnvironmentVariableW(L"PROGRAMDATA", nullptr);
  EXPECT_EQ(default_state_root(), "C:\\ProgramData\\Corvane");
  SetEnvironmentVariableW(L"PROGRAMDATA", L"D:\\Data");
  EXPECT_EQ(default_state_root(), "D:\\Data\\Corvane");
  EXPECT_TRUE(base_of(self_path().value()).ends_with(".exe"));
}

TEST(WindowsFiles, AtomicReplaceReadAndLock) {
  // The accented name sends the file calls through the wide and narrow conversions; plain ASCII
  // would hide a mistake there.
  std::string dir = join(temp_dir(), "ünïcode folder");
  ASSERT_TRUE(make_dirs(join(dir, "a\\b")).has_value());
  std::string path = join(dir, "agent.json");
  bool missing = false;
  EXPECT_FALSE(read_file(path, &missing).has_value());
  EXPECT_TRUE(missing);
  ASSERT_TRUE(write_file_atomic(path, path + ".tmp", "first").has_value());
  auto before = file_stamp(path);
  ASSERT_TRUE(write_file_atomic(path, path + ".tmp", "second, longer").has_value());
  EXPECT_EQ(read_file(path).value(), "second, longer");
  // The temporary file must be gone after the replace, having become the target itself.
  EXPECT_FALSE(file_stamp(path + ".tmp").exists);
  auto after = file_stamp(path);
  EXPECT_TRUE(after.exists);
  EXPECT_NE(before, after);

  // Replacing takes the place of a file that is there, as the engine log's roll needs.
  ASSERT_TRUE(write_file_atomic(path + ".1", path + ".tmp", "older").has_value());
  ASSERT_TRUE(replace_file(path, path + ".1").has_value());
  EXPECT_EQ(read_file(path + ".1").value(), "second, longer");
  EXPECT_FALSE(file_stamp(path).exists);
  // The first replace moved the source away, so the second has nothing to move and must fail.
  EXPECT_FALSE(replace_file(path, path + ".1").has_value());

  auto held = FileLock::Acquire(Context::background(), join(dir, "agent.lock"));
  ASSERT_TRUE(held.has_value()) << held.error().text();
  // The first lock is still held by this same process, so the lock must also keep out a second
  // taker within it. The 300ms deadline turns an endless wait into a failure.
  auto second = FileLock::Acquire(Context::background().with_timeout(300ms), join(dir, "agent.lock"));
  EXPECT_FALSE(second.has_value());
}

// A program started from the Start menu has no standard streams; one started from a console or
// with pipes keeps them.
TEST(WindowsFiles, OutputGoesToTheLogOnlyWithoutStandardStreams) {
  const std::string dir = temp_dir();
  const std::string log = join(dir, "desktop.log");

  // CreateProcessW may write to its command line, so it gets a buffer of its own, not a constant.
  std::wstring cmd = win::wide("\"" + kHelper + "\" detached \"" + log + "\" lonely");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // With this flag the child takes the handles given here, and they are null; DETACHED_PROCESS
  // keeps it from getting the parent's console. Together they leave it without any standard
  // stream.
  si.dwFlags = STARTF_USESTDHANDLES;  // and all three left empty
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  CloseHandle(pi.hProcess);
  auto text = read_file(log);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_NE(text->find("lonely out"), std::string::npos) << *text;
  EXPECT_NE(text->find("lonely err"), std::string::npos) << *text;

  const std::string other = join(dir, "unused.log");
  // run_captured supplies pipes, so the same helper mode must write to them and never create the
  // log file.
  auto r = run_captured(helper({"detached", other, "piped"}), 60s);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_NE(r->out.find("piped out"), std::string::npos) << r->out;
  bool missing = false;
  EXPECT_FALSE(read_file(other, &missing).has_value());
  EXPECT_TRUE(missing);
}

TEST(WindowsConfinedFile, ReadsInsideAndRefusesOutside) {
  std::string outer = temp_dir();
  std::string root = join(outer, "engine");
  ASSERT_TRUE(make_dirs(join(root, "cam")).has_value());
  std::string file = join(root, "cam\\face.jpg");
  ASSERT_TRUE(write_file_atomic(file, file + ".tmp", "jpeg bytes").has_value());
  auto f = open_confined(root, file);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  // "jpeg bytes" is 10 bytes long, and reading 4 of them gives "jpeg".
  EXPECT_EQ(f->size(), 10);
  EXPECT_EQ(f->read(4).value(), "jpeg");
  ASSERT_TRUE(f->remove().has_value());
  // Windows can keep a deleted file's name until its last handle closes, so the handle is dropped
  // before looking for the file.
  f = {};
  EXPECT_FALSE(file_stamp(file).exists);

  // The file is put back so that the refusals below come from the form of the name, not from a
  // missing file.
  ASSERT_TRUE(write_file_atomic(file, file + ".tmp", "jpeg bytes").has_value());
  std::string beside = join(outer, "elsewhere.jpg");
  ASSERT_TRUE(write_file_atomic(beside, beside + ".tmp", "not ours").has_value());
  // The list covers a climb out through "..", a relative path, the root itself, trailing dots and
  // spaces that Windows strips, and colons that name a stream of a file or folder.
  for (std::string outside : {root + "\\..\\elsewhere.jpg", std::string("cam\\face.jpg"), root,
                              // names Windows reads differently from how they are written
                              root + "\\.. \\elsewhere.jpg", root + "\\cam\\face.jpg.",
                              root + "\\cam\\face.jpg ", root + "\\cam\\face.jpg:hidden",
                              root + "\\cam:hidden\\face.jpg"}) {
    EXPECT_FALSE(open_confined(root, outside).has_value()) << outside;
  }
  // The plain name must still open, which shows that the refusals above were not for the file
  // itself.
  EXPECT_TRUE(open_confined(root, file).has_value());
  bool missing = false;
  EXPECT_FALSE(open_confined(root, join(root, "cam\\gone.jpg"), &missing).has_value());
  EXPECT_TRUE(missing);
  // A folder inside the root is refused too: only files may be opened this way.
  EXPECT_FALSE(open_confined(root, join(root, "cam")).has_value());
}

// What an administrator's program runs must be changeable by administrators alone: a folder made
// for it passes with what is written below it; anything another account may write, and a folder
// above where others may rename things, are named. Wine shows a file's Linux mode as its rights.
TEST(WindowsOwner, AdminOnlyFoldersAndWhatOthersCanChange) {
  ASSERT_TRUE(is_admin()) << "the checks below trust this account only as an administrator";
  const std::string dir = join(temp_dir(), "engine");
  ASSERT_TRUE(make_admin_only_dir(dir).has_value());
  ASSERT_TRUE(make_dirs(join(dir, "runtime\\Lib")).has_value());
  const std::string record = join(dir, "engine.json"), module = join(dir, "runtime\\Lib\\site.py");
  ASSERT_TRUE(write_file_atomic(record, record + ".tmp", "{}").has_value());
  ASSERT_TRUE(write_file_atomic(module, module + ".tmp", "pass").has_value());
  for (const std::string& p : {dir, record, module}) {
    auto r = check_admin_only(p);
    EXPECT_TRUE(r.has_value()) << p << ": " << r.error().text();
  }
  auto tree = check_admin_only_tree(dir);
  EXPECT_TRUE(tree.has_value()) << tree.error().text();
  // A path that does not exist must fail the check and not pass for want of anything to object to.
  EXPECT_FALSE(check_admin_only(join(dir, "missing.json")).has_value());

  struct Case {
    std::string what, mode, path;
  };
  for (const Case& c : {Case{"a file others may write", "0666", module}, Case{"a folder others may add to", "0777", join(dir, "runtime")}}) {
    testutil::run_program("/bin/chmod", {c.mode, testutil::unix_path(c.path)});
    auto r = check_admin_only_tree(dir);
    ASSERT_FALSE(r.has_value()) << c.what;
    // The check starts at the top folder, yet the error must name the very entry that others can
    // change.
    EXPECT_NE(r.error().text().find(c.path + " can be changed by"), std::string::npos) << c.what << ": " << r.error().text();
    EXPECT_FALSE(check_admin_only(c.path).has_value()) << c.what;
    // The mode is set back so that the next case starts from a tree that passes, and the check
    // after it proves that the changed mode alone caused the refusal.
    testutil::run_program("/bin/chmod", {c.mode == "0666" ? "0644" : "0755", testutil::unix_path(c.path)});
    EXPECT_TRUE(check_admin_only_tree(dir).has_value()) << c.what;
  }

  // Everyone may remove and rename in /tmp: nothing below it is the administrators' alone.
  const std::string under_tmp = "Z:\\tmp\\corvane-owner-test-" + random_hex(6).value();
  ASSERT_TRUE(make_dirs(under_tmp).has_value());
  auto r = check_admin_only(under_tmp);
  ASSERT_FALSE(r.has_value());
  // The new folder is not the one blamed: the check also climbs to the folders above, and the
  // error names the one where others may rename things.
  EXPECT_NE(r.error().text().find("Z:\\tmp can be changed by"), std::string::npos) << r.error().text();
  // This folder lies outside the usual test folder, directly in the shared one, so it is removed
  // by hand.
  RemoveDirectoryW(win::wide(under_tmp).c_str());
}

}  // namespace
}  // namespace corvane::platform
