#pragma once
// Windows builds of the tests run under Wine, and the broker and simulators they need are this
// machine's Linux programs. Wine starts a Linux program but hands back no handle to wait on or
// signal, so a small shell wrapper records its id and exit status in files, and ends it when the
// test process stops beating.

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

// Signals are sent with the Linux numbers: the children are Linux programs.
#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGCONT
#define SIGCONT 18
#endif
#ifndef SIGSTOP
#define SIGSTOP 19
#endif

namespace corvane::testutil::wine {

struct UnixProcess {
  int pid = -1;
  std::string status_file;  // appears, holding the exit status (or 128 + signal), once it ends
};

// Starts a Linux program (`argv` as the Linux side reads it) with standard input empty and its
// output appended to `out` and `err` (Windows paths; one file may be both). Throws when it
// can't be started.
UnixProcess start(const std::vector<std::string>& argv, const std::string& out, const std::string& err);
// The exit status once it has ended.
std::optional<int> status(const UnixProcess& p);
// Waits up to `limit` for the end; nothing when it is still running.
std::optional<int> wait(const UnixProcess& p, std::chrono::milliseconds limit);
// Sends `sig` and returns once it was sent.
void signal(int pid, int sig);

// True for a program this machine runs as Windows program (an .exe), false for a Linux one.
bool is_windows_program(const std::string& path);

}  // namespace corvane::testutil::wine
