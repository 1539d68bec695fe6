#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <openssl/rand.h>

#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/owner.hpp"
#include "agent/pkg/platform/platform.hpp"

namespace corvane::platform {

namespace {

// A folder with the setgid bit is shared through its group (the shared state is made so):
// what is created in it is open to the group and closed to others; elsewhere owner-only.
bool shared_folder(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISGID) != 0;
}
mode_t file_mode_in(const std::string& dir) { return shared_folder(dir) ? 0660 : 0600; }
mode_t dir_mode_in(const std::string& dir) { return shared_folder(dir) ? 02770 : 0700; }

// "." and eight random hexadecimal characters. Random bytes are drawn a few hundred at a
// time: asking the generator for four each time costs a system call per file.
Result<std::string> random_suffix() {
  thread_local unsigned char pool[256];
  thread_local std::size_t used = sizeof pool;
  if (used + 4 > sizeof pool) {
    if (RAND_bytes(pool, sizeof pool) != 1) return failf("the random source failed");
    used = 0;
  }
  std::string out = ".";
  for (std::size_t k = 0; k < 4; k++) {
    unsigned char c = pool[used + k];
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  used += 4;
  return out;
}

// The umask may have taken rights the group needs; this is our own new file. An owner-only
// mode has nothing a umask takes in practice.
bool restore_mode(int fd, mode_t mode) { return (mode & ~static_cast<mode_t>(0600)) == 0 || ::fchmod(fd, mode) == 0; }

// Creates `prefix` plus a random suffix exclusively, without following a link, so nothing
// another account placed in the folder is ever opened or overwritten.
Result<std::pair<int, std::string>> create_unique(const std::string& prefix, mode_t mode) {
  for (int attempt = 0;; attempt++) {
    auto suffix = random_suffix();
    if (!suffix) return fail(wrap(suffix.error(), prefix));
    std::string name = prefix + *suffix;
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      if (!restore_mode(fd, mode)) {
        int err = errno;
        ::close(fd);
        ::unlink(name.c_str());
        return fail(path_error("chmod", name, err));
      }
      return std::pair{fd, name};
    }
    if (errno != EEXIST || attempt >= 8) return fail(path_error("open", name, errno));
  }
}

}  // namespace

Result<void> make_dirs(const std::string& dir) { return make_dirs(dir, dir_mode_in(dir_of(dir))); }

Result<void> make_dirs(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(path_error("mkdir", dir, ENOTDIR));
  }
  std::string parent = dir_of(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = make_dirs(parent, mode); !r) return r;
  }
  if (mkdir(dir.c_str(), mode) != 0) {
    if (errno == EEXIST) return {};
    return fail(path_error("mkdir", dir, errno));
  }
  // The umask may have taken the group's rights or the setgid bit; set them on the new folder
  // itself, never through a name that may since have become a link.
  if ((mode & 07077) != 0) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      (void)fchmod(fd, mode);
      close(fd);
    }
  }
  return {};
}

Result<SyncedFolder> SyncedFolder::Open(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(path_error("open", dir, errno));
  return SyncedFolder(dir, fd);
}

Result<void> SyncedFolder::Sync() const {
  if (::fsync(static_cast<int>(handle_)) != 0) return fail(path_error("sync", dir_, errno));
  return {};
}

SyncedFolder::SyncedFolder(SyncedFolder&& other) noexcept : dir_(std::move(other.dir_)), handle_(other.handle_) {
  other.handle_ = -1;
}

SyncedFolder& SyncedFolder::operator=(SyncedFolder&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    dir_ = std::move(other.dir_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

SyncedFolder::~SyncedFolder() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<void> sync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(path_error("open", dir, errno));
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  if (rc != 0) return fail(path_error("sync", dir, err));
  return {};
}

Result<void> write_file_atomic(const std::string& path, const std::string& tmp_prefix, std::string_view data,
                               unsigned mode) {
  auto created = create_unique(tmp_prefix, mode != 0 ? mode : file_mode_in(dir_of(path)));
  if (!created) return fail(created.error());
  auto [fd, tmp] = *created;
  auto abandon = [&](const char* op, int err) {
    close(fd);
    unlink(tmp.c_str());
    return fail(path_error(op, tmp, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return abandon("sync", errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return fail(path_error("close", tmp, err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return fail(path_error("rename", tmp, err));
  }
  return sync_dir(dir_of(path));
}

namespace {
Result<std::pair<int, std::string>> open_parent_below(const std::string& root, std::string_view relative, bool create,
                                                      mode_t dir_mode, int* sys_err = nullptr);
}  // namespace

Result<int> open_below(const std::string& root, std::string_view relative, int flags, unsigned mode) {
  const std::string shown = join(root, relative);
  int sys_err = 0;
  auto parent = open_parent_below(root, relative, false, 0, &sys_err);
  // The file is what the caller asked for, so the file is what the error names.
  if (!parent) return fail(sys_err != 0 ? path_error("open", shown, sys_err) : parent.error());
  auto [dir, name] = *parent;
  // Non-blocking only for the open itself, so a FIFO planted at the name can't hang it.
  int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, mode);
  int err = errno;
  ::close(dir);
  if (fd < 0) return fail(path_error("open", shown, err));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
    ::close(fd);
    return fail(path_error("stat", shown, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failf("open {}: not a regular file", shown);
  }
  if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<int> open_append(const std::string& path) {
  const mode_t mode = file_mode_in(dir_of(path));
  // The folder too is reached without following a link, from the folder above it.
  const std::string dir = dir_of(path);
  const std::string folder = base_of(dir);
  const bool plain = folder != "." && folder != ".." && folder != "/";
  auto fd = plain ? open_below(dir_of(dir), join(folder, base_of(path)), O_WRONLY | O_APPEND | O_CREAT, mode)
                  : open_below(dir, base_of(path), O_WRONLY | O_APPEND | O_CREAT, mode);
  if (!fd) return fail(fd.error());
  struct stat st {};
  // A file of ours keeps the state's mode; another account's file is left as it is.
  if (::fstat(*fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode) (void)::fchmod(*fd, mode);
  return *fd;
}

namespace {

// Opens the folder holding `relative`'s last element, from `root` down, never through a link.
// Returns the folder's descriptor and the last element's name.
Result<std::pair<int, std::string>> open_parent_below(const std::string& root, std::string_view relative, bool create,
                                                      mode_t dir_mode, int* sys_err) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (sys_err != nullptr) *sys_err = errno;
    return fail(path_error("open", root, errno));
  }
  std::string where = root;
  for (;;) {
    while (relative.starts_with('/')) relative.remove_prefix(1);
    size_t slash = relative.find('/');
    std::string name(relative.substr(0, slash));
    if (slash == std::string_view::npos) {
      if (name.empty() || name == "." || name == "..") {
        ::close(dir);
        return failf("{}: no file name", where);
      }
      return std::pair{dir, name};
    }
    relative.remove_prefix(slash + 1);
    where = join(where, name);
    if (name.empty() || name == "." || name == "..") {
      ::close(dir);
      return failf("{}: not a plain folder name", where);
    }
    if (create && ::mkdirat(dir, name.c_str(), dir_mode) != 0 && errno != EEXIST) {
      int err = errno;
      ::close(dir);
      return fail(path_error("mkdir", where, err));
    }
    int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(dir);
    if (sub < 0) {
      if (sys_err != nullptr) *sys_err = err;
      return fail(path_error("open", where, err));
    }
    dir = sub;
  }
}

}  // namespace

Result<void> write_file_below(const std::string& root, std::string_view relative, std::string_view data, unsigned mode,
                              unsigned dir_mode) {
  auto parent = open_parent_below(root, relative, true, dir_mode);
  if (!parent) return fail(parent.error());
  auto [dir, name] = *parent;
  const std::string shown = join(root, relative);
  auto done = [&](Result<void> r) {
    ::close(dir);
    return r;
  };
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; attempt++) {
    unsigned char raw[4];
    if (RAND_bytes(raw, sizeof raw) != 1) return done(failf("{}: the random source failed", shown));
    tmp = name + ".tmp.";
    for (unsigned char c : raw) {
      tmp += "0123456789abcdef"[c >> 4];
      tmp += "0123456789abcdef"[c & 15];
    }
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) return done(fail(path_error("open", shown + ".tmp", errno)));
  }
  auto abandon = [&](const char* op, int err) {
    ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return done(fail(path_error(op, shown, err)));
  };
  if (::fchmod(fd, mode) != 0) return abandon("chmod", errno);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("sync", errno);
  ::close(fd);
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return done(fail(path_error("rename", shown, err)));
  }
  (void)::fsync(dir);
  return done({});
}

Result<bool> remove_file_below(const std::string& root, std::string_view relative) {
  auto parent = open_parent_below(root, relative, false, 0);
  if (!parent) return false;
  auto [dir, name] = *parent;
  int rc = ::unlinkat(dir, name.c_str(), 0);
  int err = errno;
  ::close(dir);
  if (rc == 0) return true;
  if (err == ENOENT) return false;
  return fail(path_error("remove", join(root, relative), err));
}

Result<std::string> private_runtime_dir() {
  static std::mutex mu;
  static std::string made;
  std::lock_guard lock(mu);
  if (!made.empty()) return made;
  if (std::string rt = getenv("XDG_RUNTIME_DIR"); !rt.empty()) {
    std::string dir = join(rt, "corvane");
    (void)::mkdir(dir.c_str(), 0700);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    bool mine = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    if (fd >= 0) ::close(fd);
    if (mine) return made = dir;
  }
  // A fixed name in a shared folder could be taken first by another account.
  std::string base = getenv("TMPDIR");
  std::string tmpl = join(base.empty() ? "/tmp" : base, "corvane-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(path_error("mkdtemp", tmpl, errno));
  return made = tmpl;
}

Result<void> replace_file(const std::string& from, const std::string& to) {
  const std::string dir = dir_of(to);
  if (dir_of(from) == dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(path_error("open", dir, errno));
    int rc = ::renameat(fd, base_of(from).c_str(), fd, base_of(to).c_str());
    int err = errno;
    if (rc == 0) (void)::fsync(fd);
    ::close(fd);
    if (rc != 0) return fail(path_error("rename", from, err));
    return {};
  }
  if (rename(from.c_str(), to.c_str()) != 0) return fail(path_error("rename", from, errno));
  return sync_dir(dir_of(to));
}

Result<std::string> read_file(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing && errno == ENOENT) *missing = true;
    return fail(path_error("open", path, errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return fail(path_error("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Result<RegularFile> read_regular_file(const std::string& path, std::uintmax_t max_bytes) {
  RegularFile out;
  // Not following a link, not waiting on a pipe, and not stamping the access time, which on
  // a freshly written file would cost a journal write per read (only the owner may ask that).
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), kFlags);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.status = RegularFile::Status::missing;
      return out;
    }
    if (errno == ELOOP || errno == ENXIO) {
      out.status = RegularFile::Status::not_regular;
      return out;
    }
    return fail(path_error("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(path_error("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    out.status = RegularFile::Status::not_regular;
    return out;
  }
  out.size = static_cast<std::uintmax_t>(st.st_size);
  if (out.size > max_bytes) {
    ::close(fd);
    out.status = RegularFile::Status::too_large;
    return out;
  }
  // One read for a file that is as large as it was a moment ago; the loop covers one that grew.
  out.data.resize(static_cast<std::size_t>(out.size) + 1);
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, out.data.data() + have, out.data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(path_error("read", path, err));
    }
    have += static_cast<std::size_t>(n);
    if (n == 0 || have < out.data.size()) break;
    if (have > max_bytes) {
      ::close(fd);
      out.data.clear();
      out.size = have;
      out.status = RegularFile::Status::too_large;
      return out;
    }
    out.data.resize(std::min<std::size_t>(out.data.size() * 2, max_bytes + 1));
  }
  ::close(fd);
  out.data.resize(have);
  out.size = have;
  return out;
}

unsigned new_file_mode(const std::string& dir) { return file_mode_in(dir); }

Result<NewFile> NewFile::Create(const std::string& prefix, unsigned mode) {
  auto created = create_unique(prefix, mode != 0 ? mode : file_mode_in(dir_of(prefix)));
  if (!created) return fail(created.error());
  return NewFile(std::move(created->second), created->first);
}

Result<NewFile> NewFile::CreateNameless(const std::string& dir, unsigned mode) {
  // Place names the file through its entry under /proc, the one way open to any account.
  static const bool can_name = ::access("/proc/self/fd", X_OK) == 0;
  if (!can_name) return failf("open {}: nameless files need /proc", dir);
  const mode_t m = mode != 0 ? mode : file_mode_in(dir);
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, m);
  if (fd < 0) return fail(path_error("open", dir, errno));
  if (!restore_mode(fd, m)) {
    int err = errno;
    ::close(fd);
    return fail(path_error("chmod", dir, err));
  }
  return NewFile(std::string(), fd);
}

Result<void> NewFile::Finish(std::string_view data) {
  int fd = static_cast<int>(handle_);
  if (fd < 0) return fail(path_error("write", path_, EBADF));
  auto failed = [&](const char* op, int err) {
    abandon();
    return fail(path_error(op, path_, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return failed("sync", errno);
  finished_ = true;
  if (!path_.empty()) {
    // A named file needs its descriptor no more.
    handle_ = -1;
    if (close(fd) != 0) {
      int err = errno;
      unlink(path_.c_str());
      return fail(path_error("close", path_, err));
    }
  }
  return {};
}

Result<void> NewFile::Place(const std::string& path) {
  if (!finished_) return fail(path_error("rename", path_.empty() ? path : path_, EBADF));
  if (!path_.empty()) {
    if (rename(path_.c_str(), path.c_str()) != 0) {
      int err = errno;
      unlink(path_.c_str());
      path_.clear();
      return fail(path_error("rename", path, err));
    }
    path_.clear();
    finished_ = false;
    return {};
  }
  const std::string self = "/proc/self/fd/" + std::to_string(handle_);
  auto failed = [&](int err) {
    abandon();
    return fail(path_error("link", path, err));
  };
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno != EEXIST) return failed(errno);
    // Something already has the name: give the file a name of its own first, then move it over.
    auto suffix = random_suffix();
    if (!suffix) {
      abandon();
      return fail(wrap(suffix.error(), path));
    }
    const std::string aside = path + *suffix;
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, aside.c_str(), AT_SYMLINK_FOLLOW) != 0) return failed(errno);
    if (rename(aside.c_str(), path.c_str()) != 0) {
      int err = errno;
      unlink(aside.c_str());
      return failed(err);
    }
  }
  finished_ = false;
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  // The name is in place and the data synced; a close error can't undo either.
  (void)close(fd);
  return {};
}

void NewFile::abandon() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = -1;
  // A named file is removed; a nameless one vanished with its descriptor.
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
  finished_ = false;
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_), finished_(other.finished_) {
  other.path_.clear();
  other.handle_ = -1;
  other.finished_ = false;
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    abandon();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    finished_ = other.finished_;
    other.path_.clear();
    other.handle_ = -1;
    other.finished_ = false;
  }
  return *this;
}

NewFile::~NewFile() { abandon(); }

// Here a program always has somewhere to write: its terminal, the journal or the session's log.
void output_to_file_when_detached(const std::string&) {}

}  // namespace corvane::platform
