/*
 * Writes log lines to a stdio stream or a caller's sink, one finished line per sink call. The
 * stream constructor asks to_journal once whether lines need a stamp; after that, line builds the
 * prefix, text and line feed and hands them over under a lock.
 */
#include "agent/pkg/core/logger.hpp"

#include <cstdlib>
#include <ctime>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace corvane {

bool to_journal(std::FILE* out) {
#ifdef _WIN32
  (void)out;
  return false;
#else
  // systemd names the stream it connected to the program as "device:inode"; a stream
  // redirected elsewhere since keeps its stamps.
  const char* js = std::getenv("JOURNAL_STREAM");
  if (js == nullptr || out == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  // Both numbers must be there; a value in another form counts as no journal.
  if (std::sscanf(js, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (fstat(fileno(out), &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
#endif
}

Logger::Logger(std::FILE* out, Zone zone)
    : sink_([out](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), out);
        // Flushing after each line keeps it from waiting in the stdio buffer, where a crash would
        // lose it.
        std::fflush(out);
      }),
      zone_(zone),
      stamp_(!to_journal(out)) {}

Logger::Logger(Sink sink, Zone zone) : sink_(std::move(sink)), zone_(zone) {}

std::string log_prefix(std::chrono::system_clock::time_point t, Logger::Zone zone) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  if (zone == Logger::Zone::utc) {
    gmtime_s(&tm, &secs);
  } else {
    localtime_s(&tm, &secs);
  }
#else
  if (zone == Logger::Zone::utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
#endif
  // tm counts years from 1900 and months from 0.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void Logger::line(std::string_view text) {
  std::string out = stamp_ ? log_prefix(std::chrono::system_clock::now(), zone_) : std::string();
  out.append(text);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // The text is built before locking, so threads wait only for the sink. The mutex is not
  // recursive: a sink must not log to this same logger.
  std::lock_guard lock(mu_);
  sink_(out);
}

}  // namespace corvane
