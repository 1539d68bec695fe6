/*
 * Runs a real broker process and a libmosquitto client that talks to it. The broker's constructor
 * picks a port, writes the configuration and the files it names into the temporary folder, then
 * calls start(), which launches the process and polls the port until a connection succeeds. A
 * stop() followed by start() reuses the same port, configuration and folder, and pid_ tells
 * whether there is a process to signal. The subscriber's network thread runs the callbacks, which
 * fill shared state under mu_ and wake the constructor or wait_for() through cv_.
 */
#include "agent/pkg/testutil/mosquitto.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <process.h>

#include "agent/pkg/testutil/wine.hpp"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <mosquitto.h>

namespace corvane::testutil {
namespace {

// mosquitto_lib_init is not thread-safe, so the first subscriber runs it and any concurrent one
// waits here until it is done.
void lib_init() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

void run_or_throw(const std::string& program, const std::vector<std::string>& args) {
  auto r = run_program(program, args);
  if (r.status != 0) {
    std::string cmd = program;
    for (const auto& a : args) cmd += " " + a;
    throw std::runtime_error(cmd + " failed: " + r.err + r.out);
  }
}

#ifdef _WIN32
bool accepts(int port) {
  SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  closesocket(fd);
  return ok;
}
#else
// A completed TCP connect proves that the listener is up, since loopback refuses connections to a
// port nobody listens on. SOCK_CLOEXEC keeps the probe's descriptor out of programs started
// meanwhile by other threads.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}
#endif

}  // namespace

TestCA make_ca(const std::string& dir, const std::string& name) {
  TestCA ca{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  // With -nodes the key is stored unencrypted, so neither the signing step nor the broker stops to
  // ask for a passphrase.
  run_or_throw("/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                    "-keyout", unix_path(ca.key), "-out", unix_path(ca.cert), "-days", "2", "-subj", "/CN=" + name});
  return ca;
}

TestCert make_server_cert(const std::string& dir, const TestCA& ca, const std::vector<std::string>& dns,
                          const std::vector<std::string>& ips, int days) {
  TestCert c{dir + "/server.crt", dir + "/server.key"};
  std::string csr = dir + "/server.csr", ext = dir + "/server.ext";
  std::string san;
  auto add = [&](const char* kind, const std::string& v) {
    if (!san.empty()) san.append(",");
    san.append(kind).append(v);
  };
  for (const auto& d : dns) add("DNS:", d);
  for (const auto& i : ips) add("IP:", i);
  // The extensions go into a file for the signing step, because "openssl x509 -req" doesn't take
  // them from the request by default. Without names the subjectAltName line is left out, as an
  // empty list is not a valid value.
  write_text(ext, "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n" +
                      (san.empty() ? std::string() : "subjectAltName=" + san + "\n"));
  run_or_throw("/usr/bin/openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                    unix_path(c.key), "-out", unix_path(csr), "-subj", "/CN=corvane test broker"});
  run_or_throw("/usr/bin/openssl", {"x509", "-req", "-in", unix_path(csr), "-CA", unix_path(ca.cert), "-CAkey", unix_path(ca.key),
                                    "-CAcreateserial", "-out", unix_path(c.cert), "-days", std::to_string(days), "-extfile", unix_path(ext)});
  return c;
}

MosquittoBroker::MosquittoBroker(BrokerOptions opts) : opts_(std::move(opts)) {
  std::ostringstream conf;
  // Chosen once here and not in start(), so clients can reconnect after a restart with the URL
  // they already have.
  port_ = free_port();
  conf << "listener " << port_ << " 127.0.0.1\n";
  // The broker appends its database name directly to this location, hence the closing slash.
  conf << "persistence true\npersistence_location " << unix_path(dir_.path()) << "/\n";
  conf << "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
  // Started as root the broker would switch to the "mosquitto" user, which can't read our
  // owner-only temporary folder; tell it to stay.
#ifdef _WIN32
  conf << "user root\n";  // ignored unless the broker runs as root
#else
  if (geteuid() == 0) conf << "user root\n";
#endif
  if (opts_.username.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    std::string pw = dir_.file("passwd");
    // -c creates the file and -b takes the password from the arguments instead of prompting for
    // it.
    run_or_throw("/usr/bin/mosquitto_passwd", {"-b", "-c", unix_path(pw), opts_.username, opts_.password});
    conf << "allow_anonymous false\npassword_file " << unix_path(pw) << "\n";
  }
  if (opts_.tls) {
    ca_ = make_ca(dir_.path(), "corvane-test-ca");
    auto cert = make_server_cert(dir_.path(), ca_, opts_.cert_dns, opts_.cert_ips, opts_.cert_days);
    conf << "cafile " << unix_path(ca_.cert) << "\ncertfile " << unix_path(cert.cert) << "\nkeyfile " << unix_path(cert.key)
         << "\n";
  }
  conf_ = dir_.file("mosquitto.conf");
  write_text(conf_, conf.str());
  // Comes last because the broker reads the configuration, and the files it names, as it starts.
  start();
}

#ifdef _WIN32
MosquittoBroker::~MosquittoBroker() {
  if (pid_ > 0) {
    wine::signal(pid_, SIGCONT);
    wine::signal(pid_, SIGKILL);
    wine::wait({pid_, status_file_}, std::chrono::seconds(10));
  }
}

void MosquittoBroker::start() {
  if (pid_ > 0) return;
  std::string log = dir_.file("mosquitto.log");
  auto p = wine::start({"/usr/sbin/mosquitto", "-c", unix_path(conf_)}, log, log);
  pid_ = p.pid;
  // Kept with the pid because stop() and the destructor need both to wait for the process.
  status_file_ = p.status_file;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (accepts(port_)) return;
    if (wine::status(p)) {
      pid_ = -1;
      throw std::runtime_error("mosquitto exited at start: " + this->log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("mosquitto did not start listening: " + this->log());
}

void MosquittoBroker::stop() {
  if (pid_ <= 0) return;
  wine::signal(pid_, SIGCONT);
  wine::signal(pid_, SIGTERM);
  if (!wine::wait({pid_, status_file_}, std::chrono::seconds(5))) {
    wine::signal(pid_, SIGKILL);
    wine::wait({pid_, status_file_}, std::chrono::seconds(10));
  }
  pid_ = -1;
}

void MosquittoBroker::pause() {
  if (pid_ > 0) wine::signal(pid_, SIGSTOP);
}

void MosquittoBroker::resume() {
  if (pid_ > 0) wine::signal(pid_, SIGCONT);
}
#else
MosquittoBroker::~MosquittoBroker() {
  if (pid_ > 0) {
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    // Reaping here leaves no zombie, and the process is gone before dir_ is destroyed with its
    // files. Nothing has to be saved, so the destructor kills at once, unlike stop().
    waitpid(pid_, nullptr, 0);
  }
}

#endif

std::string MosquittoBroker::url(const std::string& host) const {
  return (opts_.tls ? "tls://" : "tcp://") + host + ":" + std::to_string(port_);
}

#ifndef _WIN32
void MosquittoBroker::start() {
  if (pid_ > 0) return;
  std::string log = dir_.file("mosquitto.log");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Takes the broker down if the test dies without cleaning up. Linux ties this to the thread
    // that called fork, so the thread calling start() must outlive the broker. The getppid check
    // covers a parent that died before prctl took effect, for which no signal would come.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    // O_APPEND keeps the output of earlier runs, so after a restart log() shows them too.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf_.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process; the parent then reports an exit at start.
    _exit(127);
  }
  pid_ = pid;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (accepts(port_)) return;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // waitpid has just reaped the child, so its pid may be reused by another process; resetting
      // pid_ keeps later calls from signalling that one.
      pid_ = -1;
      throw std::runtime_error("mosquitto exited at start: " + this->log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("mosquitto did not start listening: " + this->log());
}

void MosquittoBroker::stop() {
  if (pid_ <= 0) return;
  // A paused process doesn't act on SIGTERM until it is continued; without this, stop() after
  // pause() would use up its 5 seconds and end in SIGKILL, which gives the broker no chance to
  // save its sessions.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int st = 0;
  while (waitpid(pid_, &st, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void MosquittoBroker::pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void MosquittoBroker::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

#endif

std::string MosquittoBroker::log() const { return read_text(dir_.file("mosquitto.log")); }

Subscriber::Subscriber(const MosquittoBroker& broker, const std::string& filter) : filter_(filter) {
  lib_init();
  static std::atomic<int> counter = 0;
  // A broker drops the older of two clients with the same id. The pid separates test processes and
  // the counter separates subscribers in one process, as in "corvane-sub-4711-0" and
  // "corvane-sub-4711-1".
  std::string id = "corvane-sub-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // The false turns off the clean session, so the broker keeps the subscription and queued
  // messages under this id. `this` comes back as `self` in the callbacks, so the object must stay
  // at its address.
  mosq_ = mosquitto_new(id.c_str(), false, this);
  if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // The callbacks are set before the network thread starts, or the first connect could pass
  // without subscribing.
  mosquitto_connect_callback_set(mosq_, &Subscriber::on_connect);
  mosquitto_subscribe_callback_set(mosq_, &Subscriber::on_subscribe);
  mosquitto_message_callback_set(mosq_, &Subscriber::on_message);
  // A fixed delay of 1 second without back-off brings the client back soon after a broker restart.
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  const auto& o = broker.options();
  if (!o.username.empty()) mosquitto_username_pw_set(mosq_, o.username.c_str(), o.password.c_str());
  if (o.tls) mosquitto_tls_set(mosq_, broker.ca_file().c_str(), nullptr, nullptr, nullptr, nullptr);
  // TLS checks the host against the certificate, so connect by a name it holds: the first IP
  // address if there is one, else the first DNS name, else 127.0.0.1. With cert_ips empty and the
  // default cert_dns this gives "localhost".
  std::string host = o.tls && o.cert_ips.empty() && !o.cert_dns.empty() ? o.cert_dns.front() : "127.0.0.1";
  if (o.tls && !o.cert_ips.empty()) host = o.cert_ips.front();
  if (mosquitto_connect(mosq_, host.c_str(), broker.port(), 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq_);
    throw std::runtime_error("subscriber could not connect to " + broker.url());
  }
  std::unique_lock lock(mu_);
  // Waits for the broker's answer to the subscription, not just for the connection, so a message
  // published after the constructor returns isn't missed.
  if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return subscribed_; })) {
    // Stopping the loop waits for the network thread, which may itself be waiting for mu_ in a
    // callback.
    lock.unlock();
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
    throw std::runtime_error("subscriber was not subscribed in time");
  }
}

Subscriber::~Subscriber() {
  // The disconnect lets the network thread finish; the unforced loop_stop then joins it and would
  // block forever otherwise. After the join no callback can touch the members.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void Subscriber::on_connect(struct mosquitto* m, void* self, int rc) {
  // Runs on each accepted connection, so the filter is also subscribed again after a reconnect.
  if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->filter_.c_str(), 1);
}

void Subscriber::on_subscribe(struct mosquitto*, void* self, int, int, const int*) {
  auto* s = static_cast<Subscriber*>(self);
  std::lock_guard g(s->mu_);
  s->subscribed_ = true;
  s->cv_.notify_all();
}

void Subscriber::on_message(struct mosquitto*, void* self, const struct mosquitto_message* msg) {
  auto* s = static_cast<Subscriber*>(self);
  std::lock_guard g(s->mu_);
  // The library frees the message after the callback, so topic and payload are copied. The
  // explicit length keeps payloads with zero bytes whole.
  s->got_.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen))});
  s->cv_.notify_all();
}

std::vector<Message> Subscriber::messages() {
  std::lock_guard g(mu_);
  return got_;
}

// Counts everything since construction, not since the last call: after wait_for(2), waiting for
// one more message takes wait_for(3).
bool Subscriber::wait_for(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
}

}  // namespace corvane::testutil
