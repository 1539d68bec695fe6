#pragma once
// What the engine child is given to start with: its environment and the log its output goes to.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/core/error.hpp"

namespace corvane::engine {

// This program's environment followed by CORVANE_DATA_DIR (the state root) and, when
// `webhookURL` is not empty, CORVANE_WEBHOOK_URL. Inherited entries of those two names that
// are given a value here are left out, so the engine sees the added value.
std::vector<std::string> ChildEnv(std::string_view webhookURL);

// The open engine log. Writes from several threads never interleave within one call.
class LogSink {
 public:
  explicit LogSink(int fd) : fd_(fd) {}
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Best effort: a full disk must not stop the engine.
  void Write(std::string_view bytes);
  void Close();
  // A writer for the supervisor's options that keeps the file open while it is held.
  static std::function<void(std::string_view)> Writer(std::shared_ptr<LogSink> sink);

 private:
  std::mutex mu_;
  int fd_;
};

// Moves an existing log at `path` to `path` + ".1" (replacing an older one), then opens
// `path` for appending, owner-only. Each program start thus keeps exactly one previous log.
[[nodiscard]] Result<std::shared_ptr<LogSink>> LogFile(const std::string& path);

}  // namespace corvane::engine
