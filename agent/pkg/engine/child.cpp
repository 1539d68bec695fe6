#include "agent/pkg/engine/child.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
// The log is the engine's byte stream as written: binary, and not handed to other children.
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif

#include <cerrno>

#include "agent/pkg/contract/engine.hpp"
#include "agent/pkg/paths/paths.hpp"
#include "agent/pkg/platform/command.hpp"
#include "agent/pkg/platform/fs.hpp"

namespace corvane::engine {

namespace ce = contract::engine;

std::vector<std::string> ChildEnv(std::string_view webhookURL) {
  std::vector<std::string> added;
  added.push_back(fmt::format("{}={}", ce::kEnvDataDir, paths::StateRoot()));
  if (!webhookURL.empty()) added.push_back(fmt::format("{}={}", ce::kEnvWebhookURL, webhookURL));
  return platform::merge_env(platform::environment(), added);
}

LogSink::~LogSink() { Close(); }

void LogSink::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  while (fd_ >= 0 && !bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
    size_ += n;
  }
  if (!path_.empty() && limit_ > 0 && size_ > limit_) rollLocked();
}

void LogSink::rollLocked() {
  // Closed before it moves, as some systems move no open file. On any failure the current
  // file is opened again and written on: a log too long beats no log.
  ::close(fd_);
  bool moved = platform::replace_file(path_, path_ + ".1").has_value();
  auto fd = platform::open_append(path_);
  fd_ = fd ? *fd : -1;
  if (moved && fd_ >= 0) size_ = 0;
}

void LogSink::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::function<void(std::string_view)> LogSink::Writer(std::shared_ptr<LogSink> sink) {
  return [sink = std::move(sink)](std::string_view bytes) { sink->Write(bytes); };
}

Result<std::shared_ptr<LogSink>> LogFile(const std::string& path, std::int64_t limit) {
  if (::access(path.c_str(), F_OK) == 0) {
    // A failed move only means the previous log is appended to.
    [[maybe_unused]] auto moved = platform::replace_file(path, path + ".1");
  }
  auto opened = platform::open_append(path);
  if (!opened) return fail(opened.error());
  int fd = *opened;
  struct stat st {};
  std::int64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  return std::make_shared<LogSink>(fd, path, size, limit);
}

}  // namespace corvane::engine
