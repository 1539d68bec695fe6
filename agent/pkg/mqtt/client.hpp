#pragma once
// The one connection to head office's MQTT broker, over libmosquitto.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/logger.hpp"

struct mosquitto;
struct ssl_ctx_st;
struct x509_store_ctx_st;

namespace corvane::mqtt {

// QoS 1 messages the client keeps unacknowledged at once; more wait in the library, in order.
// Measured with head office's subscriber attached on loopback: 32 in flight drain a backlog
// several times faster than one at a time, and 64 a little faster again; over a slow link the
// window is what bounds the rate. Some brokers cap a client at 100, so it stays below that.
inline constexpr int kInFlight = 64;

// The publishing side of the broker client, as the pump sees it.
class Publisher {
 public:
  virtual ~Publisher() = default;
  [[nodiscard]] virtual bool Connected() = 0;
  // QoS 1, not retained; returns once the broker acknowledged it.
  [[nodiscard]] virtual Result<void> Publish(const Context& ctx, std::string_view topic, std::string_view payload) = 0;
  // QoS 1, not retained, without waiting: once this returns without error the message is the
  // client's, sent now or as soon as the connection is up, and sent again after a reconnect
  // until the broker acknowledges it. `acked` then runs once, on the client's thread (or on
  // this one, before Send returns).
  [[nodiscard]] virtual Result<void> Send(std::string_view topic, std::string_view payload, std::function<void()> acked) = 0;
};

struct ClientOptions {
  std::string BrokerURL;  // tls:// or ssl:// for TLS; tcp:// or mqtt:// for plain TCP
  std::string ClientID;
  std::string Username;
  std::string Password;
  std::string CAFile;               // PEM CA certificates trusted instead of the system's; empty: the system's
  bool InsecureSkipVerify = false;  // never set by this system's programs
  std::chrono::milliseconds PublishTimeout{0};  // 0 or less: 10 s
  Logger* Log = nullptr;
  int InFlight = 0;  // QoS 1 messages unacknowledged at once; 0 or less: kInFlight
};

// How long the client waits for things; the defaults are the product's, tests shorten them.
struct Timings {
  std::chrono::milliseconds firstConnectWait{20000};
  std::chrono::milliseconds firstConnectRetry{5000};
  std::chrono::milliseconds reconnectMin{1000};
  std::chrono::milliseconds reconnectMax{120000};
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::milliseconds stallDialTimeout{5000};
};

class Client;
struct NewClientResult;
// Builds the client and waits for its first connection (20 s by default). When that does not
// come up, the client is returned together with an error that explains why.
[[nodiscard]] NewClientResult NewClient(ClientOptions options, const Timings& timings = {});

class Client final : public Publisher {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // True from creation until Close, including while the connection is being (re)made.
  [[nodiscard]] bool Connected() override;
  // True while the broker has accepted the connection and it hasn't been lost: what staff are
  // shown as "connected".
  [[nodiscard]] bool Up();
  [[nodiscard]] Result<void> Publish(const Context& ctx, std::string_view topic, std::string_view payload) override;
  [[nodiscard]] Result<void> Send(std::string_view topic, std::string_view payload, std::function<void()> acked) override;
  // Disconnects, giving messages in flight up to a second. Does nothing when not connected.
  void Close();

 private:
  friend NewClientResult NewClient(ClientOptions options, const Timings& timings);
  Client(ClientOptions options, Timings timings);
  struct Pending {
    bool done = false;
    std::function<void()> acked;  // for Send
  };
  // Hands the message to the library and registers it; the shared Pending is null when the
  // acknowledgement came first.
  Result<std::shared_ptr<Pending>> hand(std::string_view topic, std::string_view payload, std::function<void()> acked);

  void run(std::stop_token st);
  void attemptFailed(int rc, int err);
  std::chrono::milliseconds nextDelay();
  void waitRetry(std::stop_token st, std::chrono::milliseconds d);
  static int verifyCallback(int ok, struct x509_store_ctx_st* store);
  static void onConnect(struct mosquitto*, void* self, int rc);
  static void onDisconnect(struct mosquitto*, void* self, int rc);
  static void onPublish(struct mosquitto*, void* self, int mid);
  static void onLog(struct mosquitto*, void* self, int level, const char* text);

  ClientOptions opts_;
  Timings timings_;
  std::string host_;
  int port_ = 0;
  struct mosquitto* mosq_ = nullptr;
  struct ssl_ctx_st* ssl_ctx_ = nullptr;

  std::mutex mu_;
  CondVar cv_;
  bool closed_ = false;
  bool up_ = false;                  // the broker accepted the connection and it hasn't been lost
  bool ever_up_ = false;
  std::optional<Error> first_err_;   // the first connection failed for good (bad certificate)
  std::string last_log_error_;       // the library's last error line, for error texts
  std::string verify_error_;         // why the broker's certificate was refused, this attempt
  std::chrono::milliseconds backoff_{0};
  std::map<int, std::shared_ptr<Pending>> pending_;  // by message id, until acknowledged
  std::map<int, int> early_;         // acknowledgements that beat their registration
  std::jthread loop_;                // last: stopped first
};

struct NewClientResult {
  std::unique_ptr<Client> client;  // absent when the options were refused
  std::optional<Error> err;
};

// The plain-TCP rule: only the local machine may be reached without TLS, unless
// CORVANE_ALLOW_PLAINTEXT_MQTT is "1".
[[nodiscard]] Result<void> checkTransport(std::string_view url);
// "host:port" of a broker URL with the scheme's default port; empty when it has no host.
[[nodiscard]] std::string brokerHostPort(std::string_view url);
// Why a first connection did not finish, in words for shop staff.
[[nodiscard]] std::string describeStall(std::string_view url,
                                        std::chrono::milliseconds dialTimeout = std::chrono::seconds(5));

// The TLS context for a broker: TLS 1.2 or newer, the host name verified, the CA file's
// certificates as the only roots when one is given.
struct SslCtxFree {
  void operator()(struct ssl_ctx_st* ctx) const;
};
using SslCtx = std::unique_ptr<struct ssl_ctx_st, SslCtxFree>;
[[nodiscard]] Result<SslCtx> tlsConfig(const ClientOptions& options, std::string_view host);

// A broker URL taken apart the way the rest of the client needs it.
struct BrokerURL {
  std::string scheme;    // as written
  std::string host;      // without brackets or port
  std::string hostport;  // as written in the URL (brackets kept)
  std::string port;      // empty when not given

  // Whether the scheme asks for TLS: "tls" or "ssl", in any case.
  [[nodiscard]] bool tls() const;
  // The port given, else the scheme's default: 8883 with TLS, 1883 without.
  [[nodiscard]] int portNumber() const;
};
[[nodiscard]] Result<BrokerURL> parseBrokerURL(std::string_view url);

}  // namespace corvane::mqtt
