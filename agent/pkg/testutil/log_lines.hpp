/*
 * Collects what a Logger emits: the callback given to the logger trims each line and appends it to
 * a vector, and the query methods copy out of that vector under the same mutex, so a test may read
 * while other threads still log.
 */
#pragma once
// A logger for tests that keeps each line's text, without its date, time and line feed.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/core/logger.hpp"

namespace corvane::testutil {

class LogLines {
 public:
  Logger log{[this](std::string_view l) {
               std::lock_guard g(mu_);
               constexpr size_t kPrefix = std::string_view("2006/01/02 15:04:05 ").size();
               // The prefix is 20 characters, so "2024/05/01 10:00:00 started" becomes "started";
               // the min empties a shorter line, as removing more than it holds is undefined.
               l.remove_prefix(std::min(kPrefix, l.size()));
               if (l.ends_with('\n')) l.remove_suffix(1);
               lines_.emplace_back(l);
             },
             Logger::Zone::utc};

  std::vector<std::string> all() {
    std::lock_guard g(mu_);
    return lines_;
  }
  std::vector<std::string> matching(std::string_view needle) {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  int count(std::string_view needle) { return static_cast<int>(matching(needle).size()); }
  bool has(std::string_view needle) { return count(needle) > 0; }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::testutil
