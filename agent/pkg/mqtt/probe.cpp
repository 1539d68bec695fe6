#include "agent/pkg/mqtt/probe.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <mosquitto.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "agent/pkg/core/text.hpp"

namespace corvane::mqtt {
namespace {

using Clock = std::chrono::steady_clock;

struct Seen {
  int first = X509_V_OK;
  bool expired = false, wrong_host = false, unknown_ca = false;
};

int seen_index() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Notes every fault of the chain and lets the handshake go on, so one look tells all of them;
// the connection is closed before anything is sent over it.
int note_fault(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* seen = ssl != nullptr ? static_cast<Seen*>(SSL_get_ex_data(ssl, seen_index())) : nullptr;
  if (seen == nullptr) return 0;
  int err = X509_STORE_CTX_get_error(store);
  if (seen->first == X509_V_OK) seen->first = err;
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      seen->expired = true;
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      seen->wrong_host = true;
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      seen->unknown_ca = true;
      break;
    default:
      break;
  }
  return 1;
}

std::optional<SysTime> to_systime(const ASN1_TIME* t) {
  if (t == nullptr) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  using namespace std::chrono;
  auto day = year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                            std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  return sys_days{day} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Waits in short naps for the BIO until `deadline`; false when time is up or it failed.
bool wait_bio(BIO* bio, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
  if (left < 0) return false;
  // BIO_wait counts whole seconds of the wall clock; the loop around it keeps the finer limit.
  return BIO_wait(bio, std::time(nullptr) + left + 1, 20) == 1 && Clock::now() < deadline;
}

}  // namespace

Result<TLSFacts> inspectTLS(const ClientOptions& options, std::chrono::milliseconds limit) {
  auto u = parseBrokerURL(options.BrokerURL);
  if (!u) return fail(u.error());
  auto ctx = tlsConfig(options, u->host);
  if (!ctx) return fail(ctx.error());
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, &note_fault);

  const auto deadline = Clock::now() + limit;
  std::string hostport = brokerHostPort(options.BrokerURL);
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_connect(hostport.c_str()));
  if (!bio) return failf("tls: {}", openssl_error());
  BIO_set_nbio(bio.get(), 1);
  for (;;) {
    if (BIO_do_connect(bio.get()) == 1) break;
    if (!BIO_should_retry(bio.get())) return failf("connect to {}: {}", hostport, openssl_error());
    if (!wait_bio(bio.get(), deadline)) return failf("connect to {}: timed out", hostport);
  }

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx->get()));
  if (!ssl) return failf("tls: {}", openssl_error());
  Seen seen;
  SSL_set_ex_data(ssl.get(), seen_index(), &seen);
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), u->host.c_str()) != 1) {
    ERR_clear_error();
    SSL_set_tlsext_host_name(ssl.get(), u->host.c_str());
  }
  SSL_set_bio(ssl.get(), bio.get(), bio.get());
  BIO* raw = bio.release();  // owned by the SSL now
  for (;;) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int why = SSL_get_error(ssl.get(), rc);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
      std::string text = openssl_error();
      return failf("tls handshake with {}: {}", hostport, text.empty() ? "the connection was closed" : text);
    }
    if (!wait_bio(raw, deadline)) return failf("tls handshake with {}: timed out", hostport);
  }

  TLSFacts facts;
  if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
    facts.not_after = to_systime(X509_get0_notAfter(peer));
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
    facts.subject = name;
    X509_free(peer);
  }
  facts.expired = seen.expired;
  facts.wrong_host = seen.wrong_host;
  facts.unknown_ca = seen.unknown_ca;
  facts.trusted = seen.first == X509_V_OK && SSL_get_verify_result(ssl.get()) == X509_V_OK;
  if (!facts.trusted) {
    facts.problem = seen.first != X509_V_OK ? X509_verify_cert_error_string(seen.first)
                                            : X509_verify_cert_error_string(SSL_get_verify_result(ssl.get()));
  }
  SSL_shutdown(ssl.get());
  return facts;
}

Result<void> probeSession(const ClientOptions& options, std::chrono::milliseconds limit) {
  if (auto r = checkTransport(options.BrokerURL); !r) return r;
  auto u = parseBrokerURL(options.BrokerURL);
  if (!u) return fail(u.error());
  const std::string scheme = to_lower(u->scheme);
  const bool tls = u->tls();
  if (!tls && scheme != "tcp" && scheme != "mqtt") return failf("unsupported scheme {}", quote(u->scheme));
  SslCtx ctx;
  if (tls) {
    auto c = tlsConfig(options, u->host);
    if (!c) return fail(c.error());
    ctx = std::move(*c);
  }
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });

  struct Answer {
    bool done = false;
    int rc = 0;
  } answer;
  std::unique_ptr<mosquitto, void (*)(mosquitto*)> m(
      mosquitto_new(options.ClientID.empty() ? nullptr : options.ClientID.c_str(), true, &answer), &mosquitto_destroy);
  if (!m) return failf("{}", std::strerror(errno));
  mosquitto_int_option(m.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (!options.Username.empty() || !options.Password.empty()) {
    mosquitto_username_pw_set(m.get(), options.Username.c_str(), options.Password.c_str());
  }
  if (ctx) {
    mosquitto_int_option(m.get(), MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    mosquitto_void_option(m.get(), MOSQ_OPT_SSL_CTX, ctx.get());
  }
  mosquitto_connect_callback_set(m.get(), [](mosquitto*, void* self, int rc) {
    auto* a = static_cast<Answer*>(self);
    a->done = true;
    a->rc = rc;
  });
  const int port = u->portNumber();
  const auto deadline = Clock::now() + limit;
  if (int rc = mosquitto_connect_async(m.get(), u->host.c_str(), port, 10); rc != MOSQ_ERR_SUCCESS) {
    return failf("{}", rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
  }
  while (!answer.done) {
    if (Clock::now() >= deadline) return failf("no answer from the broker within {} ms", limit.count());
    int rc = mosquitto_loop(m.get(), 50, 1);
    if (rc != MOSQ_ERR_SUCCESS && !answer.done) {
      return failf("the broker closed the connection: {}", rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    }
  }
  if (answer.rc != 0) return failf("{}", trim_right(mosquitto_connack_string(answer.rc), '.'));
  mosquitto_disconnect(m.get());
  for (int i = 0; i < 10 && mosquitto_loop(m.get(), 20, 1) == MOSQ_ERR_SUCCESS; i++) {
  }
  return {};
}

}  // namespace corvane::mqtt
