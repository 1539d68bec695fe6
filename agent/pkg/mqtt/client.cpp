/*
 * Keeps one connection to an MQTT broker through libmosquitto and publishes QoS 1 messages over
 * it, with a background thread that connects, drives the network loop and reconnects. NewClient
 * checks the URL, builds a TLS context if one is needed, sets up the library handle, starts the
 * thread and waits a limited time for the first connection. Publish and Send both go through hand,
 * which files a Pending under its message id; onPublish finds it there when the acknowledgement
 * comes. mu_ guards the state that callers share with the loop thread, and cv_ wakes the waiters.
 * The thread must have ended before the handle is destroyed.
 */
#include "agent/pkg/mqtt/client.hpp"

#include <cerrno>
#include <cstring>

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/mqtt/dial.hpp"
#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/roots.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveSeconds = 30;
constexpr auto kDefaultPublishTimeout = 10s;
constexpr auto kCloseGrace = 1000ms;

// mosquitto_lib_init is not thread-safe, so call_once covers clients being created on several
// threads at the same time.
void libInit() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// True for an empty string too, which is how parseBrokerURL accepts a URL without a port.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool exactTLS(std::string_view url) { return hasPrefix(url, "tls://") || hasPrefix(url, "ssl://"); }

// MOSQ_ERR_ERRNO only says that the cause is in errno, so the caller passes in the value it saved.
std::string libError(int rc, int err) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(err);
  return mosquitto_strerror(rc);
}

}  // namespace

Result<BrokerURL> parseBrokerURL(std::string_view url) {
  auto bad = [&](std::string_view why) { return failf("parse {}: {}", quote(url), why); };
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return bad("net/url: invalid control character in URL");
  }
  BrokerURL out;
  std::string_view rest = url;
  for (std::size_t i = 0; i < url.size(); i++) {
    if (url[i] == ':') {
      if (i == 0) return bad("missing protocol scheme");
      out.scheme = std::string(url.substr(0, i));
      rest = url.substr(i + 1);
      break;
    }
    // A character no scheme can hold ends the search with the scheme empty and rest still the
    // whole URL.
    if (!isSchemeChar(url[i], i == 0)) break;
  }
  if (!hasPrefix(rest, "//")) return out;  // no authority: no host
  rest.remove_prefix(2);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' counts, so a password that itself contains '@' does not spill into the host.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  out.hostport = std::string(auth);
  std::string_view port;
  if (hasPrefix(auth, "[")) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    out.host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad(fmt::format("invalid port {} after host", quote(after)));
      port = after.substr(1);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    // The last colon separates the port, so an IPv6 address has to be written in brackets to be
    // split correctly.
    out.host = std::string(auth.substr(0, colon));
    port = auth.substr(colon + 1);
  } else {
    out.host = std::string(auth);
  }
  // Only a number a port can be, so that reading it later can't overflow.
  auto inRange = [](std::string_view p) {
    int n = std::stoi(std::string(p));
    return n >= 1 && n <= 65535;
  };
  // The order protects std::stoi, which throws on an empty or oversized number: it sees only one
  // to five digits. "00080" passes, while "0", "99999" and "123456" are refused.
  const bool portOK = allDigits(port) && port.size() <= 5 && (port.empty() || inRange(port));
  if (!portOK) return bad(fmt::format("invalid port {} after host", quote(fmt::format(":{}", port))));
  out.port = std::string(port);
  return out;
}

Result<void> checkTransport(std::string_view url) {
  // Any spelling of a plain scheme is plain TCP to the library, so any spelling is examined.
  std::string lower = to_lower(url.substr(0, 7));
  if (!hasPrefix(lower, "tcp://") && !hasPrefix(lower, "mqtt://")) return {};
  if (platform::getenv("CORVANE_ALLOW_PLAINTEXT_MQTT") == "1") return {};
  auto u = parseBrokerURL(url);
  if (!u) return fail(wrapf(u.error(), "mqtt: cannot parse broker url {}: {}", quote(url), u.error()));
  const std::string& h = u->host;
  if (h.empty() || h == "::1" || h == "127.0.0.1" || h == "localhost") return {};
  return failf("mqtt: refusing plaintext connection to {} - use tls:// (set CORVANE_ALLOW_PLAINTEXT_MQTT=1 only for local testing)",
               quote(h));
}

bool BrokerURL::tls() const {
  const std::string s = to_lower(scheme);
  return s == "tls" || s == "ssl";
}

// std::stoi cannot throw on a BrokerURL filled by parseBrokerURL, which leaves the port empty or
// within 1 to 65535.
int BrokerURL::portNumber() const { return port.empty() ? (tls() ? 8883 : 1883) : std::stoi(port); }

std::string brokerHostPort(std::string_view url) {
  auto u = parseBrokerURL(url);
  if (!u || u->host.empty()) return "";
  if (!u->port.empty()) return u->hostport;
  std::string port = exactTLS(url) ? "8883" : "1883";
  if (u->host.find(':') != std::string::npos) return "[" + u->host + "]:" + port;
  return u->host + ":" + port;
}

// Tells two causes of a silent timeout apart by opening a TCP connection of its own: if that fails
// the network or broker is at fault, and if it succeeds the trouble lies above TCP.
std::string describeStall(std::string_view url, std::chrono::milliseconds dialTimeout) {
  std::string hp = brokerHostPort(url);
  if (hp.empty()) return fmt::format("connect to {} timed out", url);
  if (auto r = dialTCP(hp, dialTimeout); !r) {
    return fmt::format("cannot reach the broker at {}: {} - check the network and that the broker is running", hp,
                       r.error());
  }
  return fmt::format(
      "the broker at {} is reachable but did not accept this PC - usually its credentials are no longer valid; "
      "re-link it with `corvane-agent claim <code>`",
      hp);
}

void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

// Trust comes from one source: CAFile if given, else the platform's certificates, else OpenSSL's
// default paths. Failing to load it is an error here, so the cause is not hidden behind a failed
// handshake later.
Result<SslCtx> tlsConfig(const ClientOptions& options, std::string_view host) {
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return failf("mqtt: tls: cannot create a TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // This returns before any roots or host name are set. NewClient later reads the SSL_VERIFY_NONE
  // mode back to decide whether to install verifyCallback.
  if (options.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    logf(options.Log, "WARNING: MQTT certificate verification is DISABLED");
    return ctx;
  }
  if (!options.CAFile.empty()) {
    auto pem = platform::read_file(options.CAFile);
    if (!pem) return fail(wrapf(pem.error(), "mqtt: ca file: {}", pem.error()));
    // A fresh store, rather than additions to the context's own, means only the certificates in
    // CAFile are trusted.
    X509_STORE* store = X509_STORE_new();
    int added = 0;
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      // The read fails at the end of the data and also on a damaged block; either way the
      // certificates added so far are kept. Each successful read allocates name, header and data,
      // which are freed below.
      if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
      if (std::strcmp(name, "CERTIFICATE") == 0) {
        // d2i_X509 advances the pointer it is given, so it gets a copy and data still points at
        // the start of the block for OPENSSL_free.
        const unsigned char* p = data;
        if (X509* cert = d2i_X509(nullptr, &p, len)) {
          // The store takes its own reference, so ours is released whether or not the add
          // succeeded.
          if (X509_STORE_add_cert(store, cert) == 1) added++;
          X509_free(cert);
        }
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    BIO_free(bio);
    // The read that ended the loop leaves an entry in this thread's OpenSSL error queue, which a
    // later TLS call could mistake for its own.
    ERR_clear_error();
    if (added == 0) {
      X509_STORE_free(store);
      return failf("mqtt: no certificates found in {}", options.CAFile);
    }
    SSL_CTX_set_cert_store(ctx.get(), store);  // the context owns it now
  } else if (platform::kNativeRoots) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    int added = 0;
    for (const std::string& der : platform::system_root_certs()) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
        if (X509_STORE_add_cert(store, cert) == 1) added++;
        X509_free(cert);
      }
    }
    ERR_clear_error();
    // Certificates that don't parse are skipped, and one usable root is enough to go on.
    if (added == 0) return failf("mqtt: tls: cannot load the system's trusted certificates");
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    ERR_clear_error();
    return failf("mqtt: tls: cannot load the system's trusted certificates");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  std::string h(host);
  // An address is checked against the certificate's IP entries, a name against its DNS ones.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) != 1) {
    ERR_clear_error();
    // Failing to parse as an address just means the host is a name. The flag refuses wildcards
    // that cover part of a label, such as "www*.example.com", and still allows "*.example.com".
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size()) != 1) {
      return failf("mqtt: tls: cannot verify host name {}", quote(h));
    }
  }
  return ctx;
}

Client::Client(ClientOptions options, Timings timings) : opts_(std::move(options)), timings_(timings) {}

// The thread is joined before the handle is destroyed because run and the callbacks use both the
// handle and this object.
Client::~Client() {
  Close();
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
}

// A null client comes only with a configuration or setup error. If the first connection fails or
// takes too long, the client is returned together with the error and its thread keeps retrying, so
// callers have to look at both.
NewClientResult NewClient(ClientOptions options, const Timings& timings) {
  if (options.BrokerURL.empty()) return {nullptr, Error("mqtt: no broker url")};
  if (options.PublishTimeout <= std::chrono::milliseconds::zero()) options.PublishTimeout = kDefaultPublishTimeout;
  if (auto r = checkTransport(options.BrokerURL); !r) return {nullptr, r.error()};
  const std::string url = options.BrokerURL;
  auto u = parseBrokerURL(url);
  if (!u) return {nullptr, wrapf(u.error(), "mqtt: cannot parse broker url {}: {}", quote(url), u.error())};
  const std::string scheme = to_lower(u->scheme);
  const bool tls = u->tls();
  if (!tls && scheme != "tcp" && scheme != "mqtt") {
    return {nullptr, errorf("mqtt: connect to {}: unsupported scheme {}", url, quote(u->scheme))};
  }

  SslCtx ctx;
  if (exactTLS(url)) {
    auto c = tlsConfig(options, u->host);
    if (!c) return {nullptr, c.error()};
    ctx = std::move(*c);
  } else if (tls) {
    // Written in another case: TLS with the system's roots and full verification.
    ClientOptions plain;
    auto c = tlsConfig(plain, u->host);
    if (!c) return {nullptr, c.error()};
    ctx = std::move(*c);
  }

  libInit();
  std::unique_ptr<Client> c(new Client(std::move(options), timings));
  c->host_ = u->host;
  c->port_ = u->portNumber();
  // With a null id the library makes one up, which it allows only with a clean session. The Client
  // pointer given here comes back as self in the callbacks.
  c->mosq_ = mosquitto_new(c->opts_.ClientID.empty() ? nullptr : c->opts_.ClientID.c_str(), true, c.get());
  if (c->mosq_ == nullptr) return {nullptr, errorf("mqtt: connect to {}: {}", url, std::strerror(errno))};
  mosquitto_int_option(c->mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(c->mosq_, MOSQ_OPT_SEND_MAXIMUM, c->opts_.InFlight > 0 ? c->opts_.InFlight : kInFlight);
  // With messages in flight a small publish would otherwise wait for the broker's TCP
  // acknowledgement of the one before, which a delayed acknowledgement holds back for up to
  // 40 ms.
  mosquitto_int_option(c->mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  // Publishing happens on callers' threads while our own thread runs the loop, and the library has
  // to be told because its own loop thread is not used.
  mosquitto_threaded_set(c->mosq_, true);
  if (!c->opts_.Username.empty() || !c->opts_.Password.empty()) {
    mosquitto_username_pw_set(c->mosq_, c->opts_.Username.c_str(), c->opts_.Password.c_str());
  }
  if (ctx) {
    c->ssl_ctx_ = ctx.release();
    // The verify mode is set again to add the callback, which has no argument for user data and so
    // finds its Client through the context's app data.
    if (SSL_CTX_get_verify_mode(c->ssl_ctx_) != SSL_VERIFY_NONE) {
      SSL_CTX_set_app_data(c->ssl_ctx_, c.get());
      SSL_CTX_set_verify(c->ssl_ctx_, SSL_VERIFY_PEER, &Client::verifyCallback);
    }
    // Ours as it is: the library's defaults would replace the trust and version settings.
    mosquitto_int_option(c->mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    mosquitto_void_option(c->mosq_, MOSQ_OPT_SSL_CTX, c->ssl_ctx_);
  }
  mosquitto_connect_callback_set(c->mosq_, &Client::onConnect);
  mosquitto_disconnect_callback_set(c->mosq_, &Client::onDisconnect);
  mosquitto_publish_callback_set(c->mosq_, &Client::onPublish);
  mosquitto_log_callback_set(c->mosq_, &Client::onLog);

  Client* raw = c.get();
  // What run and the callbacks read has to be in place before this line. The raw pointer stays
  // valid because the destructor joins the thread.
  c->loop_ = std::jthread([raw](std::stop_token st) { raw->run(st); });

  std::unique_lock lock(c->mu_);
  // Only a connection or a TLS failure ends this wait early. A refused TCP connection or a
  // rejected login may pass with a retry, so those use up the full time.
  c->cv_.wait_for(lock, timings.firstConnectWait, [&] { return c->ever_up_ || c->first_err_.has_value(); });
  if (c->ever_up_) return {std::move(c), std::nullopt};
  if (c->first_err_) {
    Error e = wrapf(*c->first_err_, "mqtt: connect to {}: {}", url, *c->first_err_);
    return {std::move(c), e};
  }
  // describeStall dials the network, and the loop thread needs the lock meanwhile.
  lock.unlock();
  return {std::move(c), errorf("mqtt: {}", describeStall(url, timings.stallDialTimeout))};
}

// True while the client is open, even with the broker link down, so that messages can still be
// queued during an outage. Up tells whether the link itself is established.
bool Client::Connected() {
  std::lock_guard g(mu_);
  return mosq_ != nullptr && !closed_;
}

bool Client::Up() {
  std::lock_guard g(mu_);
  return up_ && !closed_;
}

// Returns a Pending to wait on, a null pointer if the acknowledgement is already in, or an error
// if the message was not accepted.
Result<std::shared_ptr<Client::Pending>> Client::hand(std::string_view topic, std::string_view payload,
                                                      std::function<void()> acked) {
  if (mosq_ == nullptr) return failf("mqtt: no client");
  if (!Connected()) return failf("mqtt: not connected");
  int mid = 0;
  std::string t(topic);
  int rc = mosquitto_publish(mosq_, &mid, t.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
  // While the connection is down the library answers "not connected" but keeps a QoS 1 message
  // all the same and sends it once connected. Taking that answer for a failure and publishing
  // again would queue the same message once more for every try.
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) return failf("mqtt: publish to {}: {}", topic, libError(rc, errno));
  std::unique_lock lock(mu_);
  // The loop thread can receive the acknowledgement after mosquitto_publish but before this lock
  // is taken; onPublish then counts the id in early_. Using up that count keeps a later message
  // with the same id from passing as acknowledged. The callback runs unlocked, so it may call the
  // client again.
  if (auto e = early_.find(mid); e != early_.end()) {
    if (--e->second == 0) early_.erase(e);
    lock.unlock();
    if (acked) acked();
    return std::shared_ptr<Pending>();
  }
  auto p = std::make_shared<Pending>();
  p->acked = std::move(acked);
  pending_[mid] = p;
  return p;
}

// Blocks until the acknowledgement, the timeout, the end of ctx or Close. A timeout does not mean
// the message was lost, so publishing it again can deliver it twice.
Result<void> Client::Publish(const Context& ctx, std::string_view topic, std::string_view payload) {
  auto handed = hand(topic, payload, nullptr);
  if (!handed) return fail(handed.error());
  std::shared_ptr<Pending> p = std::move(*handed);
  if (!p) return {};
  std::unique_lock lock(mu_);
  ctx.wait_until(lock, cv_, Clock::now() + opts_.PublishTimeout, [&] { return p->done || closed_; });
  // An abandoned message stays registered: the library still delivers it, and its late
  // acknowledgement must not be taken for another message's.
  if (p->done) return {};
  if (closed_) return failf("mqtt: publish to {}: client closed", topic);
  if (auto e = ctx.err()) return fail(*e);
  return failf("mqtt: publish to {} timed out", topic);
}

// Success means the library has taken the message, not that the broker has it. acked normally runs
// on the loop thread, but runs on the caller's before Send returns if the acknowledgement came
// early.
Result<void> Client::Send(std::string_view topic, std::string_view payload, std::function<void()> acked) {
  auto handed = hand(topic, payload, std::move(acked));
  if (!handed) return fail(handed.error());
  return {};
}

void Client::Close() {
  std::unique_lock lock(mu_);
  if (mosq_ == nullptr || closed_) return;
  if (up_) {
    // Messages someone still waits for: a Publish in progress, or one handed over by Send.
    cv_.wait_for(lock, kCloseGrace, [&] {
      // The map holds one reference and a waiting Publish a second, so a count above 1 means
      // someone is waiting. A Publish that timed out leaves a count of 1 and no callback, and does
      // not delay closing.
      return std::none_of(pending_.begin(), pending_.end(),
                          [](const auto& kv) { return kv.second.use_count() > 1 || kv.second->acked; });
    });
  }
  closed_ = true;
  cv_.notify_all();
  // The loop thread takes mu_ in run and in the callbacks, so joining it with the lock held would
  // deadlock.
  lock.unlock();
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
}

// The delay is fixed until the first connection ever made, then doubles up to the limit: with
// reconnectMin 1 s and reconnectMax 5 s it goes 1, 2, 4, 5, 5. onConnect sets it back to the
// start.
std::chrono::milliseconds Client::nextDelay() {
  std::lock_guard g(mu_);
  if (!ever_up_) return timings_.firstConnectRetry;
  auto d = backoff_ <= std::chrono::milliseconds::zero() ? timings_.reconnectMin : backoff_;
  backoff_ = std::min(d * 2, timings_.reconnectMax);
  return d;
}

void Client::waitRetry(std::stop_token st, std::chrono::milliseconds d) {
  // A plain timed wait: Close sets closed_ under the lock before it stops the loop, so no wake-up
  // is missed, and no stop callback is made and torn down on every retry (under mingw's
  // threads that teardown has been seen to wait forever).
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return closed_ || st.stop_requested(); });
}

void Client::attemptFailed(int rc, int err) {
  std::lock_guard g(mu_);
  bool tls = !verify_error_.empty() || rc == MOSQ_ERR_TLS || (rc == MOSQ_ERR_ERRNO && err == EPROTO);
  if (!ever_up_ && tls && !first_err_) {
    // A certificate that fails now fails on every retry: say so at once.
    std::string why = !verify_error_.empty() ? "certificate verify failed: " + verify_error_
                      : !last_log_error_.empty() ? last_log_error_
                                                 : libError(rc, err);
    first_err_ = errorf("tls: {}", why);
    cv_.notify_all();
  }
  // Cleared for each attempt, so an old certificate error does not make a later network failure
  // look like a TLS one.
  verify_error_.clear();
}

// open means an attempt or connection is in progress and needs loop calls; when it turns false,
// the next pass starts a new attempt after a delay. The lock is not held across library calls
// because the callbacks run inside them and take it.
void Client::run(std::stop_token st) {
  bool open = false, started = false;
  auto attemptStart = Clock::now();
  while (!st.stop_requested()) {
    if (!open) {
      attemptStart = Clock::now();
      int rc = started ? mosquitto_reconnect_async(mosq_)
                       : mosquitto_connect_async(mosq_, host_.c_str(), port_, kKeepAliveSeconds);
      started = true;
      if (rc != MOSQ_ERR_SUCCESS) {
        attemptFailed(rc, errno);
        waitRetry(st, nextDelay());
        continue;
      }
      open = true;
    }
    int rc = mosquitto_loop(mosq_, 100, 1);
    // Saved at once, because later calls may overwrite errno before attemptFailed reads it.
    int err = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
      open = false;
      attemptFailed(rc, err);
      waitRetry(st, nextDelay());
      continue;
    }
    bool up, awaiting;
    {
      std::lock_guard g(mu_);
      up = up_;
      awaiting = !pending_.empty();
    }
    if (awaiting) ackPromptly(mosquitto_socket(mosq_));
    if (!up && Clock::now() - attemptStart > timings_.connectTimeout) {
      // The handshake hangs; the next attempt closes this socket.
      open = false;
      attemptFailed(MOSQ_ERR_CONN_LOST, 0);
      waitRetry(st, nextDelay());
    }
  }
  if (open) {
    mosquitto_disconnect(mosq_);
    // Gives the library up to 20 passes of 50 ms, about one second, to send the disconnect. An
    // error is the normal way out, since the loop reports one once the connection is gone.
    for (int i = 0; i < 20 && mosquitto_loop(mosq_, 50, 1) == MOSQ_ERR_SUCCESS; i++) {
    }
  }
  std::lock_guard g(mu_);
  up_ = false;
}

void Client::onConnect(struct mosquitto*, void* self, int rc) {
  auto* c = static_cast<Client*>(self);
  std::unique_lock lock(c->mu_);
  // A refusal by the broker only records its reason; ever_up_ stays false and the loop goes on
  // retrying.
  if (rc != 0) {
    c->last_log_error_ = mosquitto_connack_string(rc);
    return;
  }
  lock.unlock();
  // Logged before anyone waiting for the connection hears of it.
  logf(c->opts_.Log, "broker connected: {}", c->opts_.BrokerURL);
  lock.lock();
  c->up_ = true;
  c->ever_up_ = true;
  c->backoff_ = std::chrono::milliseconds::zero();
  c->cv_.notify_all();
}

void Client::onDisconnect(struct mosquitto*, void* self, int rc) {
  auto* c = static_cast<Client*>(self);
  std::unique_lock lock(c->mu_);
  bool was_up = c->up_;
  c->up_ = false;
  bool closing = c->closed_;
  std::string why = !c->last_log_error_.empty() && rc == MOSQ_ERR_ERRNO ? c->last_log_error_ : libError(rc, errno);
  lock.unlock();
  // was_up keeps failed attempts during an outage from each being logged as a lost connection, and
  // a deliberate close is not logged either.
  if (was_up && !closing) logf(c->opts_.Log, "broker connection lost: {}", why);
}

void Client::onPublish(struct mosquitto*, void* self, int mid) {
  auto* c = static_cast<Client*>(self);
  std::function<void()> acked;
  {
    std::lock_guard g(c->mu_);
    if (auto it = c->pending_.find(mid); it != c->pending_.end()) {
      // A waiting Publish holds its own reference, so it can still read done after the entry is
      // erased.
      it->second->done = true;
      acked = std::move(it->second->acked);
      c->pending_.erase(it);
      c->cv_.notify_all();
    } else {
      c->early_[mid]++;
    }
  }
  // Run after the lock is released, so the callback may publish again without deadlocking.
  if (acked) acked();
}

void Client::onLog(struct mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  auto* c = static_cast<Client*>(self);
  std::string_view t(text);
  // Drops the library's prefix up to the first ": ", so "OpenSSL Error[0]: bad record" is kept as
  // "bad record".
  if (auto p = t.find("OpenSSL Error"); p == 0) {
    if (auto colon = t.find(": "); colon != std::string_view::npos) t.remove_prefix(colon + 2);
  }
  std::lock_guard g(c->mu_);
  c->last_log_error_ = std::string(t);
}

// Leaves OpenSSL's verdict unchanged and only records why it failed, for attemptFailed to report.
// It can be called several times for one chain, and the first error is the one kept.
int Client::verifyCallback(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* c = ssl ? static_cast<Client*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
  if (c != nullptr) {
    std::lock_guard g(c->mu_);
    if (c->verify_error_.empty()) c->verify_error_ = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  }
  return ok;
}

}  // namespace corvane::mqtt
