#pragma once
// What the engine child is given to start with: its environment and the log its output goes to.

#include <cstdint>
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

// The size past which a running engine's log moves to ".1" and starts afresh, so an engine
// that talks for weeks can't fill the disk.
inline constexpr std::int64_t kMaxEngineLogBytes = 10 << 20;

// The open engine log. Writes from several threads never interleave within one call.
class LogSink {
 public:
  explicit LogSink(int fd) : fd_(fd) {}
  // A log at `path` that rolls to `path` + ".1" once it passes `limit` bytes.
  LogSink(int fd, std::string path, std::int64_t size, std::int64_t limit)
      : fd_(fd), path_(std::move(path)), size_(size), limit_(limit) {}
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Best effort: a full disk must not stop the engine.
  void Write(std::string_view bytes);
  void Close();
  // A writer for the supervisor's options that keeps the file open while it is held.
  static std::function<void(std::string_view)> Writer(std::shared_ptr<LogSink> sink);

 private:
  void rollLocked();

  std::mutex mu_;
  int fd_;
  std::string path_;  // empty: never rolls
  std::int64_t size_ = 0;
  std::int64_t limit_ = 0;
};

// Moves an existing log at `path` to `path` + ".1" (replacing an older one), then opens
// `path` for appending, owner-only. Each program start thus keeps exactly one previous log;
// while running, the log rolls the same way once it passes `limit` bytes.
[[nodiscard]] Result<std::shared_ptr<LogSink>> LogFile(const std::string& path,
                                                        std::int64_t limit = kMaxEngineLogBytes);

}  // namespace corvane::engine
