// The state shared through one group: the service account and the staff in its group may read
// and write it, new files keep the group (setgid folders), and others get nothing. What the
// administrator or the service executes lives outside it and belongs to the administrator.

#include "agent/pkg/platform/owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/platform/command.hpp"
#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/protect.hpp"

namespace corvane::platform {

namespace {

// Finds the group through getgrnam, whose result is static storage that a later group lookup may
// overwrite, so only the number is handed out. An unknown group and a failed lookup both come back
// as nothing.
std::optional<gid_t> group_id(const std::string& group) {
  struct group* g = ::getgrnam(group.c_str());
  if (g == nullptr) return std::nullopt;
  return g->gr_gid;
}

// True when the group's member list names the user or when it is the user's primary group. A
// missing group or user counts as no member.
bool member(const std::string& group, const std::string& user) {
  struct group* g = ::getgrnam(group.c_str());
  if (g == nullptr) return false;
  for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (user == *m) return true;
  }
  // A primary group is recorded in the passwd entry and usually not in gr_mem, so the loop alone
  // would miss an account made with that group as its own.
  struct passwd* pw = ::getpwnam(user.c_str());
  return pw != nullptr && pw->pw_gid == g->gr_gid;
}

std::string user_name(uid_t uid) {
  struct passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? std::string(pw->pw_name) : fmt::format("uid {}", uid);
}

std::string group_name(gid_t gid) {
  struct group* g = ::getgrgid(gid);
  return g != nullptr ? std::string(g->gr_name) : fmt::format("gid {}", gid);
}

// Runs one of the system's account tools; its own complaint becomes the error.
Result<void> account_tool(const std::string& tool, const std::vector<std::string>& args) {
  ProcessSpec spec{.program = tool, .args = args, .env = environment()};
  // The sbin folders are often absent from an ordinary PATH. When neither has the tool, the bare
  // name stays in the spec and the run itself reports the failure.
  if (!look_path(tool)) {
    for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
      if (auto p = look_path(dir + tool)) {
        spec.program = *p;
        break;
      }
    }
  }
  auto r = run_captured(spec, std::chrono::seconds(60));
  // Two kinds of failure: here the tool gave no result at all, below it ran and ended badly, which
  // reads like "groupadd: exit status 9: " followed by its trimmed stderr.
  if (!r) return fail(wrap(r.error(), tool));
  if (!r->status.success()) {
    std::string why(trim_space(r->err));
    return failf("{}: {}{}", tool, r->status.text(), why.empty() ? "" : ": " + why);
  }
  return {};
}

// The group gets what the owner has; others nothing.
mode_t mirrored(mode_t mode) {
  // 0644 gives 0600 | 0060 = 0660, and 0755 gives 0770. Setuid, setgid and sticky bits fall away,
  // so a folder needs S_ISGID added again by the caller.
  mode_t owner = mode & S_IRWXU;
  return owner | (owner >> 3);
}

// Owns one descriptor and closes it on every way out of a scope, early error returns included. It
// can't be copied, since two owners would close the same number twice. A failed open leaves -1,
// which callers test before use.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Hands everything below the open folder `dir` to `uid`:`gid`, through descriptors opened
// without following links, so a link or a swapped name planted by a member of the group
// never redirects a change. Links, hard-linked files and special files are left alone.
Result<void> share_below(int dir, const std::string& where, uid_t uid, gid_t gid) {
  // closedir also closes the descriptor given to fdopendir. Walking a duplicate keeps `dir` open
  // for the fstatat and openat calls below.
  int walk = ::dup(dir);
  if (walk < 0) return fail(path_error("open", where, errno));
  DIR* d = ::fdopendir(walk);
  if (d == nullptr) {
    ::close(walk);
    return fail(path_error("open", where, errno));
  }
  // All names are read before anything is changed or entered, so the directory stream is closed by
  // the time of the recursion and each level keeps only its own folder descriptor open.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& name : names) {
    const std::string path = join(where, name);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The service may be running and deleting files meanwhile; a name gone since the listing is
      // no error.
      if (errno == ENOENT) continue;
      return fail(path_error("stat", path, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) return fail(path_error("open", path, errno));
      // Owner and group change before the mode does. The other way round, the folder's previous
      // group would briefly get the widened rights.
      if (::fchown(sub.fd, uid, gid) != 0) return fail(path_error("chown", path, errno));
      // The mode is read again from the open descriptor, because the name may stand for another
      // folder than the one fstatat saw.
      if (::fstat(sub.fd, &st) != 0) return fail(path_error("stat", path, errno));
      // S_ISGID is added after mirrored has dropped it: 0755 becomes 02770.
      if (::fchmod(sub.fd, mirrored(st.st_mode) | S_ISGID) != 0) return fail(path_error("chmod", path, errno));
      if (auto r = share_below(sub.fd, path, uid, gid); !r) return r;
    } else if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since fstatat,
      // and O_NOCTTY keeps a terminal from becoming the controlling one.
      Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (f.fd < 0) return fail(path_error("open", path, errno));
      if (::fstat(f.fd, &st) != 0) return fail(path_error("stat", path, errno));
      // The same test as before the open, now on what was really opened. Something swapped in
      // between is skipped and not reported.
      if (!S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
      if (::fchown(f.fd, uid, gid) != 0) return fail(path_error("chown", path, errno));
      if (::fchmod(f.fd, mirrored(st.st_mode)) != 0) return fail(path_error("chmod", path, errno));
    }
  }
  return {};
}

// Opens `path` (a file or folder, never through a link at its end) and sets owner and mode.
Result<void> set_owner_mode(const std::string& path, uid_t uid, gid_t gid, mode_t mode, bool dir) {
  // With `dir` set, O_DIRECTORY makes the open fail on anything but a folder. O_NOFOLLOW covers
  // the last name only; links earlier in the path are still followed.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (dir ? O_DIRECTORY : 0)));
  if (fd.fd < 0) return fail(path_error("open", path, errno));
  if (::fchown(fd.fd, uid, gid) != 0) return fail(path_error("chown", path, errno));
  if (::fchmod(fd.fd, mode) != 0) return fail(path_error("chmod", path, errno));
  return {};
}

// Why `st` (of `path`) could be changed by an account other than the administrator, or nothing.
std::optional<Error> not_admin_only(const std::string& path, const struct stat& st) {
  // Ownership comes first because an owner can change the mode at will, so the permission bits of
  // someone else's file prove nothing.
  if (st.st_uid != 0) return Error(fmt::format("{} belongs to {}", path, user_name(st.st_uid)));
  if (S_ISLNK(st.st_mode)) return std::nullopt;  // a link's own mode means nothing
  if (st.st_mode & S_IWGRP) return Error(fmt::format("{} can be changed by the group {}", path, group_name(st.st_gid)));
  if (st.st_mode & S_IWOTH) return Error(fmt::format("{} can be changed by every account", path));
  return std::nullopt;
}

// Tests every step from "/" down to the path itself, because whoever can write to a parent folder
// can replace what is in it. For "/opt/x/bin" it looks at "/", "/opt", "/opt/x" and "/opt/x/bin".
// Expects an absolute path. lstat looks at a link itself, so check_admin_only comes back with the
// resolved path.
Result<void> check_chain(const std::string& path) {
  std::string cur = "/";
  std::string_view rest = path;
  for (;;) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) return fail(path_error("stat", cur, errno));
    if (auto why = not_admin_only(cur, st)) return fail(*why);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return {};
    size_t slash = rest.find('/');
    cur = join(cur, rest.substr(0, slash));
    // With no slash left, substr above took the whole remainder; emptying `rest` lets the loop
    // test this last step and then stop.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
}

// Tests the entries of one open folder, then goes into its subfolders, and stops at the first
// entry that isn't the administrator's alone. The folder itself isn't tested here: the caller has
// done so. Unlike share_below, an entry that vanishes during the walk is an error.
Result<void> check_tree(int dir, const std::string& where) {
  int walk = ::dup(dir);
  if (walk < 0) return fail(path_error("open", where, errno));
  DIR* d = ::fdopendir(walk);
  if (d == nullptr) {
    ::close(walk);
    return fail(path_error("open", where, errno));
  }
  std::vector<std::string> subdirs;
  // Holds the first finding so that the loop can end and the stream be closed before returning.
  std::optional<Error> bad;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    std::string path = join(where, n);
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      bad = path_error("stat", path, errno);
      break;
    }
    if (auto why = not_admin_only(path, st)) {
      bad = *why;
      break;
    }
    if (S_ISDIR(st.st_mode)) subdirs.emplace_back(n);
  }
  ::closedir(d);
  if (bad) return fail(*bad);
  for (const auto& name : subdirs) {
    Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.fd < 0) return fail(path_error("open", join(where, name), errno));
    if (auto r = check_tree(sub.fd, join(where, name)); !r) return r;
  }
  return {};
}

// One listening socket from /proc/net/tcp or tcp6.
struct Listener {
  // The account the kernel lists for the socket, compared with the accepted accounts.
  uid_t uid;
  // Names the socket in /proc/<pid>/fd, which is how holder() finds its process.
  unsigned long inode;
};

// Listeners that take connections to 127.0.0.1:port: bound to it, or to every address.
std::vector<Listener> listeners(int port) {
  std::vector<Listener> out;
  // The kernel writes ports as four hex digits, so the zero padding matters: 8010 gives ":1F4A"
  // and 80 gives ":0050". The leading colon keeps the match at the start of the port.
  const std::string want_port = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A table that can't be opened, such as tcp6 on a system without IPv6, simply yields no lines.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      // State 0A is a listening socket; connections on the same port carry other states.
      if (state != "0A" || !local.ends_with(want_port)) continue;
      std::string addr = local.substr(0, local.size() - want_port.size());
      // 127.0.0.1, any, :: (dual-stack), ::ffff:127.0.0.1, ::ffff:0.0.0.0 and ::1.
      bool covers = addr == "0100007F" || addr == "00000000" || addr == std::string(32, '0') ||
                    addr == "0000000000000000FFFF00000100007F" || addr == "0000000000000000FFFF000000000000" ||
                    addr == "00000000000000000000000001000000";
      if (!covers) continue;
      out.push_back({static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10)), std::strtoul(inode.c_str(), nullptr, 10)});
    }
  }
  return out;
}

// An address as 16 bytes, IPv4 in its v4-mapped form, so a connection seen from an IPv4
// socket matches the same connection seen from a dual-stack one.
using Addr = std::array<unsigned char, 16>;

Addr mapped_v4(const unsigned char v4[4]) {
  Addr a{};
  a[10] = a[11] = 0xff;
  std::memcpy(a.data() + 12, v4, 4);
  return a;
}

std::optional<Addr> parse_ip(std::string_view text) {
  std::string s(text);
  // Takes the brackets off an address written as in a URL, "[::1]". The size test leaves "[]" as
  // it is, and both parsers then refuse it.
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return mapped_v4(buf);
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    Addr a;
    std::memcpy(a.data(), buf, 16);
    return a;
  }
  return std::nullopt;
}

// "0100007F:1F4A" from /proc/net/tcp or its 32-digit form from tcp6: each group of 8 digits
// is a 32-bit word of the address in this machine's byte order.
std::optional<std::pair<Addr, int>> parse_proc_end(std::string_view field) {
  size_t colon = field.find(':');
  // Just 8 or 32 digits pass, so the loop writes 4 or 16 bytes and can't run past `bytes`.
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  unsigned char bytes[16];
  for (size_t w = 0; w < colon / 8; w++) {
    uint32_t word = static_cast<uint32_t>(std::strtoul(std::string(field.substr(w * 8, 8)).c_str(), nullptr, 16));
    // Copying the word's memory undoes the kernel's printing. On a little-endian machine
    // "0100007F" is the number 0x0100007F, stored as 7F 00 00 01, that is 127.0.0.1.
    std::memcpy(bytes + w * 4, &word, 4);
  }
  Addr a{};
  if (colon == 8) {
    a = mapped_v4(bytes);
  } else {
    std::memcpy(a.data(), bytes, 16);
  }
  // The port is printed as a plain number, so it needs no byte swapping: "1F4A" is 8010.
  int port = static_cast<int>(std::strtol(std::string(field.substr(colon + 1)).c_str(), nullptr, 16));
  return std::pair{a, port};
}

bool is_loopback(const Addr& a) {
  static const Addr v6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a == v6 || (a[10] == 0xff && a[11] == 0xff && a[12] == 127 &&
                     std::all_of(a.begin(), a.begin() + 10, [](unsigned char c) { return c == 0; }));
}

struct ProcSocket {
  std::string state;
  uid_t uid = 0;
  unsigned long inode = 0;
};

// The socket of this PC whose local end is `local` and remote end is `remote`, from
// /proc/net/tcp and tcp6.
std::optional<ProcSocket> find_socket(const Addr& local, int local_port, const Addr& remote, int remote_port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, l, r, state, queues, timer, retr, uid, timeout, inode;
      if (!(fields >> sl >> l >> r >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      auto le = parse_proc_end(l);
      auto re = parse_proc_end(r);
      // Both ends must match, in this direction. A connection within one PC has two rows, one for
      // each side, and they differ only in which end is local.
      if (!le || !re || le->second != local_port || re->second != remote_port || le->first != local ||
          re->first != remote) {
        continue;
      }
      return ProcSocket{state, static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10)),
                        std::strtoul(inode.c_str(), nullptr, 10)};
    }
  }
  return std::nullopt;
}

// The listening socket on `port` of account `uid` that takes connections to `addr`.
std::optional<unsigned long> listener_inode(const Addr& addr, int port, uid_t uid) {
  static const Addr any6{};
  const Addr any4 = mapped_v4(std::array<unsigned char, 4>{}.data());
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, l, r, state, queues, timer, retr, u, timeout, inode;
      if (!(fields >> sl >> l >> r >> state >> queues >> timer >> retr >> u >> timeout >> inode)) continue;
      auto le = parse_proc_end(l);
      // The account is part of the match because several sockets may listen on one port, and the
      // caller wants the one behind the connection it found.
      if (state != "0A" || !le || le->second != port || std::strtoul(u.c_str(), nullptr, 10) != uid) continue;
      if (le->first == addr || le->first == any6 || le->first == any4) return std::strtoul(inode.c_str(), nullptr, 10);
    }
  }
  return std::nullopt;
}

// "pid 4242 \"nc\"" for the process holding the socket, when this program may look.
std::string holder(unsigned long inode) {
  // The text that /proc/<pid>/fd/<n> links to for a socket.
  const std::string link = fmt::format("socket:[{}]", inode);
  DIR* procs = ::opendir("/proc");
  if (procs == nullptr) return {};
  std::string found;
  while (struct dirent* p = ::readdir(procs)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    std::string fds = fmt::format("/proc/{}/fd", p->d_name);
    DIR* d = ::opendir(fds.c_str());
    // Another account's descriptors usually can't be listed without root's rights. Such processes
    // are passed over, so an empty answer means unknown, not that nobody holds the socket.
    if (d == nullptr) continue;
    while (struct dirent* f = ::readdir(d)) {
      char buf[64];
      ssize_t n = ::readlinkat(::dirfd(d), f->d_name, buf, sizeof buf);
      // readlinkat adds no terminator, so the length comes from `n`. A longer target is cut to 64
      // bytes and can't equal the much shorter socket text.
      if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == link) {
        std::ifstream comm(fmt::format("/proc/{}/comm", p->d_name));
        std::string name;
        std::getline(comm, name);
        found = fmt::format("process {} {}", p->d_name, quote(name));
        break;
      }
    }
    ::closedir(d);
    // The break above left only the descriptor loop; this one ends the search once the inner
    // folder is closed.
    if (!found.empty()) break;
  }
  ::closedir(procs);
  return found;
}

}  // namespace

// Goes by the effective user, the one the kernel uses for permission checks.
bool is_admin() { return ::geteuid() == 0; }

// An unset and an empty CORVANE_DATA_DIR both mean the shared state. A private data folder turns
// off the umask, the account change and the extra account in the owner checks.
bool shared_state() { return getenv("CORVANE_DATA_DIR").empty(); }
bool engine_from_record() { return shared_state(); }


void share_new_files() {
  // With 007 a file asked for as 0666 is made as 0660 and a folder asked for as 0777 as 0770. The
  // umask belongs to the whole process, so it affects every later creation.
  if (shared_state()) ::umask(007);
}

std::optional<Account> service_account() {
  const std::string name(kServiceAccount);
  struct passwd* pw = ::getpwnam(name.c_str());
  if (pw == nullptr) return std::nullopt;
  return Account{.uid = pw->pw_uid, .gid = pw->pw_gid, .name = name};
}

// Turns a root process into the service account for good. Success also covers the cases where
// nothing is done, namely private state or a caller that isn't root. After a failure the identity
// may be half changed, so the process shouldn't carry on with its work.
Result<void> drop_to_service_account() {
  if (!shared_state() || ::geteuid() != 0) return {};
  auto acct = service_account();
  if (!acct) {
    return failf(
        "this PC has no {} account to run Corvane under, and Corvane does not run as root - run corvane-setup as "
        "root to create it",
        kServiceAccount);
  }
  // Checked before any change: moving to uid or gid 0 would succeed and give up nothing.
  if (acct->uid == 0 || acct->gid == 0) {
    return failf("the {} account has the administrator's rights; make it an ordinary system account", kServiceAccount);
  }
  const gid_t gid = acct->gid;
  const uid_t uid = acct->uid;
  // Groups go first and the user last, because once setresuid has run the process may no longer
  // change its groups. setgroups also removes root's supplementary groups, which setresgid would
  // leave in place.
  if (::setgroups(1, &gid) != 0) return fail(wrap(system_error(errno), "setgroups"));
  if (::setresgid(gid, gid, gid) != 0) return fail(wrap(system_error(errno), "setresgid"));
  if (::setresuid(uid, uid, uid) != 0) return fail(wrap(system_error(errno), "setresuid"));
  // Irreversible: no way back to the administrator's user or group.
  uid_t r = 0, e = 0, s = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  // Tries to get back, and any success counts as failure. The real, effective and saved ids are
  // then all compared, since a saved id of 0 would be enough to return.
  if (::setuid(0) == 0 || ::seteuid(0) == 0 || ::setgid(0) == 0 || ::getresuid(&r, &e, &s) != 0 ||
      ::getresgid(&rg, &eg, &sg) != 0 || r != uid || e != uid || s != uid || rg != gid || eg != gid || sg != gid) {
    return failf("could not give up the administrator's rights for good; refusing to run");
  }
  ::setenv("USER", acct->name.c_str(), 1);
  ::setenv("LOGNAME", acct->name.c_str(), 1);
  ::setenv("HOME", default_state_root().c_str(), 1);
  return {};
}

std::string runtime_dir(const std::string& state_root) {
  // With default paths this is /var/lib/corvane-runtime, beside the group-writable state root and
  // not in it; `state_root` counts only for private state.
  if (shared_state()) return join(program_data_dir(), "corvane-runtime");
  return join(state_root, "runtime");
}

std::string engine_record_path() { return join(dir_of(machine_key_path()), "engine.json"); }

// Root's umask leaves new folders closed to writes by others.
Result<void> make_admin_only_dir(const std::string& dir) { return make_dirs(dir, 0755); }

// Checks the path as written and then, if links lead elsewhere, the resolved one. Both matter: the
// first shows who could redirect a link, the second who could change what it points to.
Result<void> check_admin_only(const std::string& path) {
  auto full = absolute(path);
  if (!full) return failf("{} is not a usable path", quote(path));
  if (auto r = check_chain(*full); !r) return r;
  auto real = resolve_links(*full);
  if (!real) return fail(path_error("resolve", *full, errno));
  if (*real != *full) return check_chain(*real);
  return {};
}

Result<void> check_admin_only_tree(const std::string& dir) {
  // Covers the way down to `dir` and the folder itself, which check_tree leaves to its caller.
  if (auto r = check_admin_only(dir); !r) return r;
  // With O_NOFOLLOW, a `dir` that is itself a link fails here even though check_admin_only accepts
  // links.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return fail(path_error("open", dir, errno));
  return check_tree(fd.fd, dir);
}

namespace {
// The accounts that may answer on the engine's port: the one this process runs as, root and, with
// shared state, the service account if it exists.
std::vector<uid_t> trusted_accounts() {
  std::vector<uid_t> trusted = {::geteuid(), 0};
  if (shared_state()) {
    if (auto acct = service_account()) trusted.push_back(acct->uid);
  }
  return trusted;
}
}  // namespace

Result<void> check_connection_owner(std::string_view local_ip, int local_port, std::string_view peer_ip,
                                    int peer_port) {
  auto local = parse_ip(local_ip);
  auto peer = parse_ip(peer_ip);
  if (!peer) return failf("cannot tell who answers at {}", quote(peer_ip));
  // A peer on another machine has no row in this system's tables, so it passes unchecked. The
  // local address is needed only after this point, which is why its failure is reported later.
  if (!is_loopback(*peer)) return {};
  if (!local) return failf("cannot tell who answers on port {}", peer_port);
  // The accepted end of this connection: its local end is our peer and its remote end is us.
  // It carries the account of the listener that accepted it, however that one was bound.
  auto server = find_socket(*peer, peer_port, *local, local_port);
  if (!server) return failf("cannot tell who answers on port {}: the connection is not in the system's tables", peer_port);
  const auto trusted = trusted_accounts();
  if (std::find(trusted.begin(), trusted.end(), server->uid) != trusted.end()) return {};
  std::string who = "user " + user_name(server->uid);
  unsigned long inode = server->inode;
  // The verdict already rests on the uid; the inode only helps name the process in the message.
  // The listener's is preferred, with the connection's own as fallback.
  if (auto l = listener_inode(*peer, peer_port, server->uid)) inode = *l;
  if (inode != 0) {
    if (std::string p = holder(inode); !p.empty()) who += ", " + p;
  }
  return failf("another program is answering on the engine's port {} ({})", peer_port, who);
}

// Judges by port alone, without a connection. One listener of an unexpected account is enough to
// fail, even beside an accepted one, while a port nobody listens on passes.
Result<void> check_local_listener(int port) {
  const auto trusted = trusted_accounts();
  for (const auto& l : listeners(port)) {
    if (std::find(trusted.begin(), trusted.end(), l.uid) != trusted.end()) continue;
    std::string who = "user " + user_name(l.uid);
    if (std::string p = holder(l.inode); !p.empty()) who += ", " + p;
    return failf("another program is answering on the engine's port {} ({})", port, who);
  }
  return {};
}

// Creates what is missing in order: group, account, rights on the state, key rights, then the
// user's membership, since each later step needs the group. The created and added flags are set
// only for what this call made. A failure leaves earlier steps in place, and a repeated call finds
// them done.
Result<Shared> share_state(const ShareSpec& spec) {
  Shared out{.group = spec.group};
  auto gid = group_id(spec.group);
  if (!gid) {
    if (auto r = account_tool("groupadd", {"--system", spec.group}); !r) return fail(r.error());
    // The tool reports no number, so the group is looked up again, which also proves that it now
    // exists.
    gid = group_id(spec.group);
    if (!gid) return failf("group {} was not created", spec.group);
    out.group_created = true;
  }
  // Without an account to name, everything below the state root goes to root and the group.
  uid_t owner = 0;
  if (!spec.account.empty()) {
    struct passwd* pw = ::getpwnam(spec.account.c_str());
    if (pw == nullptr) {
      std::string nologin = look_path("/usr/sbin/nologin") ? "/usr/sbin/nologin" : "/bin/false";
      if (auto r = account_tool("useradd", {"--system", "--gid", spec.group, "--home-dir", spec.state_root,
                                            "--no-create-home", "--shell", nologin, "--comment", "Corvane agent",
                                            spec.account});
          !r) {
        return fail(r.error());
      }
      pw = ::getpwnam(spec.account.c_str());
      if (pw == nullptr) return failf("account {} was not created", spec.account);
      out.account_created = true;
    }
    // Applies to an account found as well as one just made, and comes before any file changes
    // hands.
    if (pw->pw_uid == 0) return failf("the {} account has the administrator's rights", spec.account);
    owner = pw->pw_uid;
  }

  {
    Fd root(::open(spec.state_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0) return fail(path_error("open", spec.state_root, errno));
    // The top folder stays root's while its contents go to `owner`. The service account can work
    // in it through the group but can't change its mode.
    if (::fchown(root.fd, 0, *gid) != 0) return fail(path_error("chown", spec.state_root, errno));
    if (::fchmod(root.fd, 02770) != 0) return fail(path_error("chmod", spec.state_root, errno));
    if (auto r = share_below(root.fd, spec.state_root, owner, *gid); !r) return fail(r.error());
  }

  if (!spec.machine_key.empty()) {
    if (::access(spec.machine_key.c_str(), F_OK) != 0) {
      // The key is made on first use; make it now so its rights can be set.
      if (auto r = protect("x"); !r) return fail(r.error());
    }
    // The group may read the key but not replace its contents. This runs after share_below, so a
    // key lying below the state root ends as 0640 and not as the 0660 it would get there.
    if (auto r = set_owner_mode(spec.machine_key, 0, *gid, 0640, false); !r) return fail(r.error());
  }
  if (!spec.key_dir.empty()) {
    // Group members may enter and list this folder but not add, rename or remove entries.
    if (auto r = set_owner_mode(spec.key_dir, 0, *gid, 0750, true); !r) return fail(r.error());
  }

  if (!spec.user.empty() && spec.user != "root") {
    if (::getpwnam(spec.user.c_str()) == nullptr) return failf("there is no user {} to add to group {}", spec.user, spec.group);
    if (!member(spec.group, spec.user)) {
      // -a appends; -G alone would replace the user's other supplementary groups. Sessions already
      // open don't gain the group until the next login.
      if (auto r = account_tool("usermod", {"-a", "-G", spec.group, spec.user}); !r) return fail(r.error());
      out.user_added = true;
    }
  }
  return out;
}

}  // namespace corvane::platform
