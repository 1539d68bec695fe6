#include "agent/pkg/core/logger.hpp"

#include <ctime>

namespace corvane {

Logger::Logger(std::FILE* out, Zone zone)
    : sink_([out](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), out);
        std::fflush(out);
      }),
      zone_(zone) {}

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
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void Logger::line(std::string_view text) {
  std::string out = log_prefix(std::chrono::system_clock::now(), zone_);
  out.append(text);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(mu_);
  sink_(out);
}

}  // namespace corvane
