#pragma once
// Plain-text log lines behind a date-and-time prefix. A null Logger* writes nothing.

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane {

class Logger {
 public:
  enum class Zone { utc, local };
  using Sink = std::function<void(std::string_view line)>;

  // Writes to a stdio stream (stdout for the run log, stderr for start-up messages). A stream
  // that goes to the systemd journal gets no date and time: the journal stamps every line.
  Logger(std::FILE* out, Zone zone);
  // Hands each finished line, line feed included, to `sink`.
  Logger(Sink sink, Zone zone);

  // One line; a trailing line feed is added when the text lacks one.
  void line(std::string_view text);

  template <class... Args>
  void printf(fmt::format_string<Args...> f, Args&&... args) {
    line(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  Sink sink_;
  Zone zone_;
  bool stamp_ = true;
  std::mutex mu_;
};

// Whether `out` is the stream systemd connected to the journal (JOURNAL_STREAM).
bool to_journal(std::FILE* out);

// "YYYY/MM/DD HH:MM:SS " for the given moment, in UTC or local time.
std::string log_prefix(std::chrono::system_clock::time_point t, Logger::Zone zone);

template <class... Args>
void logf(Logger* log, fmt::format_string<Args...> f, Args&&... args) {
  if (log != nullptr) log->line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace corvane
