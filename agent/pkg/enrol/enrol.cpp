/*
 * Trades an installation code for a shop's setup and writes that setup to disk. ChooseBase yields
 * the address, Claim sends the code there and returns a Bootstrap, and StoreClaim merges it into
 * the settings through Apply and stages the CA through SaveCA. Nothing is remembered between
 * calls. The order inside StoreClaim carries its guarantee: check the certificate, lock, load,
 * stage the CA, save the settings, then rename the CA into place.
 */
#include "agent/pkg/enrol/enrol.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "agent/pkg/config/lock.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/platform/filelock.hpp"
#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"

namespace corvane::enrol {

const Error ErrNoServer = Error::sentinel("no server address configured (set cloud_base or CORVANE_CLOUD)");
const Error ErrIncomplete = Error::sentinel("head office returned an incomplete setup");

namespace {

namespace ho = contract::headoffice;

// The host of a URL's authority, lower case, without brackets, user or port.
std::string hostOf(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  // The path goes before the search for '@', so an '@' inside a path isn't taken for the end of a
  // user name.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 address has colons of its own, so brackets are handled before the cut at the port:
  // "[::1]:8443" gives "::1".
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    return to_lower(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return to_lower(rest.substr(0, rest.find(':')));
}

// The code and the broker password it buys are secrets: only TLS carries them off this PC.
Result<void> checkTransport(std::string_view base) {
  std::string lower = to_lower(base.substr(0, 8));
  if (lower.starts_with("https://")) return {};
  if (lower.starts_with("http://")) {
    std::string host = hostOf(base);
    // The whole host must match, so a name that merely begins with "localhost" is refused. Names
    // aren't looked up.
    if (host == "localhost" || host == "127.0.0.1" || host == "::1") return {};
    return failf("refusing to send the installation code unencrypted to {} - head office's address must begin "
                 "with https://",
                 quote(host));
  }
  return failf("head office's address {} must begin with https://", quote(base));
}

std::string bodyOf(std::string_view code) { return json::dump(json::Json{{"site_token", code}}); }

// True when the text holds at least one PEM certificate that parses.
bool holdsCertificate(std::string_view pem) {
  // The BIO reads straight from pem without copying it, so pem has to stay alive as long as the
  // BIO does. The explicit length means no terminating zero is needed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return false;
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  // A failed parse leaves entries in OpenSSL's error queue for this thread, where a later,
  // unrelated call could report them as its own.
  ERR_clear_error();
  if (!cert) return false;
  X509_free(cert);
  return true;
}

bool blank(std::string_view s) { return trim_space(s).empty(); }

}  // namespace

std::string ChooseBase(std::string_view cloud_base) {
  // A variable that is set but empty counts as unset.
  if (auto env = platform::getenv(ho::kEnvCloud.data()); !env.empty()) return env;
  if (!cloud_base.empty()) return std::string(cloud_base);
  return std::string(ho::DefaultBase());
}

Result<Bootstrap> Claim(const Context& ctx, std::string_view base, std::string_view code,
                        const net::HttpClient& client) {
  // Trailing slashes go because the route brings its own. A base made of nothing but slashes ends
  // up empty and is reported as missing.
  std::string trimmed = trim_right(base, '/');
  if (trimmed.empty()) return fail(ErrNoServer);
  if (auto ok = checkTransport(trimmed); !ok) return fail(ok.error());

  net::Request req{.method = "POST",
                   .url = trimmed + std::string(ho::kEnrol),
                   .headers = {{"Content-Type", "application/json"}},
                   .body = bodyOf(code)};
  auto answer = client.send(ctx.with_timeout(kClaimTimeout), req, kAnswerLimit);
  // Reached only when no HTTP answer came back. An answer with an error status is dealt with
  // below.
  if (!answer) return fail(wrapf(answer.error(), "could not reach {}: {}", trimmed, answer.error()));

  if (answer->status == 200) {
    auto boot = json::decode<Bootstrap>(answer->body);
    if (!boot) return boot;
    // A missing ClientSlug is let through; the shop and the broker address are required.
    if (boot->SiteSlug.empty() || boot->MQTTURL.empty()) return fail(ErrIncomplete);
    return boot;
  }
  // A message is used only when it is non-empty text. Anything else falls through to the status
  // line, so a 403 with {"message":""} reads "head office: 403 Forbidden".
  if (auto refusal = json::decode<json::Json>(answer->body); refusal && refusal->is_object()) {
    if (auto m = refusal->find("message"); m != refusal->end() && m->is_string() && !m->get<std::string>().empty()) {
      return fail(Error(m->get<std::string>()));
    }
  }
  return failf("head office: {}", answer->status_line);
}

Result<std::string> SaveCA(std::string_view pem, const std::string& path) {
  if (blank(pem)) return std::string();
  if (auto w = platform::write_file_atomic(path, path + ".tmp", pem); !w) {
    return fail(wrapf(w.error(), "write broker CA: {}", w.error()));
  }
  return path;
}

config::Config Apply(const config::Config& settings, const Bootstrap& boot, std::string_view base) {
  // Starts from a full copy, so fields that aren't assigned below, such as APIBase and InstallID,
  // keep their values.
  config::Config c = settings;
  c.ClientID = boot.ClientSlug;
  c.SiteID = boot.SiteSlug;
  c.SiteName = boot.SiteName;
  c.BrokerURL = boot.MQTTURL;
  c.BrokerUsername = boot.MQTTUser;
  c.BrokerPassword = boot.MQTTPass;
  c.AgentToken = boot.AgentToken;
  c.CloudBase = std::string(base);
  c.SessionToken.clear();
  c.SessionRefresh.clear();
  c.SessionEmail.clear();
  c.Standalone = false;
  return c;
}

Result<config::Config> StoreClaim(const config::Config& settings, const Bootstrap& boot, std::string_view base,
                                  const std::string& config_path, const std::string& ca_path) {
  const bool has_ca = !blank(boot.CACert);
  if (has_ca && !holdsCertificate(boot.CACert)) {
    return failf("head office sent a broker CA that holds no PEM certificate - nothing was changed");
  }
  // Every writer of the settings takes one lock, and the claim is applied to the file as it is
  // now, so a change another program made since the caller loaded it is kept. A file that
  // exists but can't be loaded is not replaced by the caller's copy.
  auto lock = config::LockSettings(config_path);
  if (!lock) return fail(wrapf(lock.error(), "could not save the settings: {}", lock.error()));
  // Asked under the lock, so that it agrees with what LoadLocked reads next.
  const bool file_exists = platform::file_stamp(config_path).exists;
  auto [current, load_err] = config::LoadLocked(config_path);
  if (load_err) return fail(wrapf(*load_err, "could not save the settings: {}", *load_err));
  config::Config claimed = Apply(file_exists ? current : settings, boot, base);
  claimed.BrokerCAFile = has_ca ? ca_path : std::string();

  // The CA waits under another name until the settings that point at it are saved.
  const std::string pending = ca_path + ".new";
  std::error_code ec;
  if (has_ca) {
    if (auto w = SaveCA(boot.CACert, pending); !w) return fail(w.error());
  }
  // Kept so the settings can be put back should the CA fail to move into place.
  bool had_settings = false;
  std::optional<std::string> before;
  // Only a claim with a CA has a rename that can fail after the save, so only then are the old
  // bytes needed.
  if (has_ca) {
    bool missing = false;
    auto old = platform::read_file(config_path, &missing);
    had_settings = !missing;
    if (old) before = std::move(*old);
  }
  // The old CA is still in place here, so a failed save only has to remove the pending file.
  if (auto saved = claimed.Save(config_path); !saved) {
    if (has_ca) std::filesystem::remove(pending, ec);
    return fail(wrapf(saved.error(), "could not save the settings: {}", saved.error()));
  }

  if (!has_ca) {
    std::filesystem::remove(ca_path, ec);  // nothing points at it any more
    return claimed;
  }
  std::filesystem::rename(pending, ca_path, ec);
  if (ec) {
    // Built before the clean-up, because the next remove overwrites ec and the reason would be
    // lost.
    Error moved = wrapf(system_error(ec.value()), "write broker CA: rename {}: {}", pending, ec.message());
    std::filesystem::remove(pending, ec);
    // Puts back the exact old bytes, or removes the settings file if this claim created it.
    if (before) {
      (void)platform::write_file_atomic(config_path, config_path + ".tmp", *before);
    } else if (!had_settings) {
      std::filesystem::remove(config_path, ec);
    }
    return fail(moved);
  }
  (void)platform::sync_dir(platform::dir_of(ca_path));
  return claimed;
}

}  // namespace corvane::enrol
