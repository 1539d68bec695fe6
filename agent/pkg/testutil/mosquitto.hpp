#pragma once
// A real Mosquitto broker for tests, on a free loopback port, and a subscriber that records
// what arrives. Everything lives in a temporary folder removed with the object.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/pkg/testutil/testutil.hpp"

struct mosquitto;
struct mosquitto_message;

namespace corvane::testutil {

// A CA certificate (and key) made with the openssl command line: "<dir>/<name>.crt", ".key".
struct TestCA {
  std::string cert, key;
};
TestCA make_ca(const std::string& dir, const std::string& name);
// A server certificate signed by `ca` for the given DNS names and IP addresses.
struct TestCert {
  std::string cert, key;
};
// A negative number of days makes one that has already run out.
TestCert make_server_cert(const std::string& dir, const TestCA& ca, const std::vector<std::string>& dns,
                          const std::vector<std::string>& ips, int days = 2);

struct BrokerOptions {
  bool tls = false;
  // Names the server certificate is made for (TLS only).
  std::vector<std::string> cert_dns = {"localhost"};
  std::vector<std::string> cert_ips = {"127.0.0.1"};
  int cert_days = 2;  // negative: the certificate has run out
  // When set, only this user is let in.
  std::string username, password;
};

class MosquittoBroker {
 public:
  // Starts the broker and waits until it accepts connections; throws std::runtime_error when
  // it can't be started.
  explicit MosquittoBroker(BrokerOptions opts = {});
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  int port() const { return port_; }
  // "tcp://127.0.0.1:<port>" or "tls://<host>:<port>" (host "127.0.0.1" unless given).
  std::string url(const std::string& host = "127.0.0.1") const;
  // The CA that signed the server certificate (TLS only).
  const std::string& ca_file() const { return ca_.cert; }
  const BrokerOptions& options() const { return opts_; }

  // Stops the broker (its sessions and queued messages are saved) and starts it again on the
  // same port.
  void stop();
  void start();
  // Freezes and thaws the broker process: connections stay open but nothing is answered.
  void pause();
  void resume();
  bool running() const { return pid_ > 0; }
  // The broker's own log, for failure messages.
  std::string log() const;

 private:
  BrokerOptions opts_;
  TempDir dir_;
  TestCA ca_;
  int port_ = 0;
  int pid_ = -1;
  std::string conf_;
#ifdef _WIN32
  std::string status_file_;
#endif
};

struct Message {
  std::string topic, payload;
};

// A QoS 1 subscriber with a lasting session, so it also receives what was published while the
// broker was restarting.
class Subscriber {
 public:
  // Connects and subscribes to `filter`; throws std::runtime_error when that fails.
  Subscriber(const MosquittoBroker& broker, const std::string& filter);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  std::vector<Message> messages();
  // Waits until at least `n` messages arrived; false when `limit` passed first.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  static void on_connect(struct mosquitto*, void*, int);
  static void on_subscribe(struct mosquitto*, void*, int, int, const int*);
  static void on_message(struct mosquitto*, void*, const struct mosquitto_message*);

  std::string filter_;
  struct mosquitto* mosq_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool subscribed_ = false;
  std::vector<Message> got_;
};

}  // namespace corvane::testutil
