/*
 * Reads, decodes, encodes and saves the agent's settings file. Loading starts from the defaults,
 * overlays what the file holds, adds an install identifier if there is none, and only then turns
 * the protected secrets into plain text. Saving goes the other way: it protects the secrets in a
 * copy, encodes the copy as JSON and replaces the file atomically. The table of fields drives
 * decoding, while encoding names each key itself, so a new setting has to be added in both places.
 */
#include "agent/pkg/config/config.hpp"

#include <array>
#include <functional>
#include <limits>

#include <openssl/rand.h>

#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/config/lock.hpp"
#include "agent/pkg/config/secret.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/core/text.hpp"
#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"

namespace corvane::config {
namespace {

using json::Json;

// Names a value for an error message. Numbers carry their text, so 1.5 gives "number 1.5", while
// the other kinds give only their type.
std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number " + v.dump();
  }
}

Error type_error(const Json& v, std::string_view key, std::string_view want) {
  return errorf("json: cannot unmarshal {} into field {} of type {}", json_kind(v), key, want);
}

using Setter = std::function<std::optional<Error>(Config&, const Json&, std::string_view key)>;

// Makes the setter for one string field by capturing a pointer to the member, so a single function
// serves all of them. A value of another type leaves the field as it was.
Setter text(std::string Config::*field) {
  return [field](Config& c, const Json& v, std::string_view key) -> std::optional<Error> {
    if (!v.is_string()) return type_error(v, key, "string");
    c.*field = v.get<std::string>();
    return std::nullopt;
  };
}

// One known key and the setter that checks a value's type and stores it.
struct Field {
  std::string_view key;
  Setter set;
};

// Built once, on first use. Keys are in lower case here, but decode matches them in any letter
// case.
const std::vector<Field>& fields() {
  static const std::vector<Field> all = {
      {"client_id", text(&Config::ClientID)},
      {"site_id", text(&Config::SiteID)},
      {"site_name", text(&Config::SiteName)},
      {"broker_url", text(&Config::BrokerURL)},
      {"broker_username", text(&Config::BrokerUsername)},
      {"broker_password", text(&Config::BrokerPassword)},
      {"broker_ca_file", text(&Config::BrokerCAFile)},
      {"engine_exe", text(&Config::EngineExe)},
      {"engine_dir", text(&Config::EngineDir)},
      {"engine_args",
       [](Config& c, const Json& v, std::string_view key) -> std::optional<Error> {
         // Anything but an array leaves the present list in place. A list with a bad element is
         // still taken: ["a",1,"b"] becomes "a", "", "b", so later arguments keep their positions,
         // and the first bad element is reported.
         if (!v.is_array()) return type_error(v, key, "[]string");
         std::vector<std::string> args;
         std::optional<Error> first;
         for (const auto& item : v) {
           if (item.is_string()) {
             args.push_back(item.get<std::string>());
           } else {
             // The element keeps its zero value; the error is reported, as for other fields.
             if (!first) first = type_error(item, key, "string");
             args.emplace_back();
           }
         }
         c.EngineArgs = std::move(args);
         return first;
       }},
      {"api_base", text(&Config::APIBase)},
      {"api_user", text(&Config::APIUser)},
      {"api_password", text(&Config::APIPassword)},
      {"session_token", text(&Config::SessionToken)},
      {"session_refresh", text(&Config::SessionRefresh)},
      {"session_email", text(&Config::SessionEmail)},
      {"cloud_base", text(&Config::CloudBase)},
      {"agent_token", text(&Config::AgentToken)},
      {"standalone",
       [](Config& c, const Json& v, std::string_view key) -> std::optional<Error> {
         if (!v.is_boolean()) return type_error(v, key, "bool");
         c.Standalone = v.get<bool>();
         return std::nullopt;
       }},
      {"spool_max",
       [](Config& c, const Json& v, std::string_view key) -> std::optional<Error> {
         // The parser holds non-negative integers as unsigned and negative ones as signed, and
         // is_number_integer is true for both. So -5 takes this branch, 7 the next one, and
         // 9223372036854775808 is one past the int64 limit and ends in the error, as does 1.5.
         if (v.is_number_integer() && !v.is_number_unsigned()) {
           c.SpoolMax = v.get<int64_t>();
         } else if (v.is_number_unsigned() &&
                    v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
           c.SpoolMax = static_cast<int64_t>(v.get<uint64_t>());
         } else {
           return type_error(v, key, "int64");
         }
         return std::nullopt;
       }},
      {"install_id", text(&Config::InstallID)},
  };
  return all;
}

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Save's work; `keep_sealed` writes values already in the stored form as they are, for the
// rewrite during Load, where the secrets have not been revealed yet.
Result<void> save(const Config& record, std::string_view target, bool keep_sealed) {
  std::string path(target.empty() ? std::string_view(record.path) : target);
  if (path.empty()) return failf("config: no path to save to");
  // Secrets are protected in a copy, so the caller's record keeps its plain values.
  Config copy = record;
  for (const auto& secret : kSecretFields) {
    std::string& value = copy.*secret.field;
    // Without this, a value still protected during Load would be protected a second time, and one
    // reveal would no longer give back the secret.
    if (keep_sealed && value.starts_with(kProtectedPrefix)) continue;
    auto stored = conceal(value);
    // Leaves before anything is written, so the existing file survives when a secret cannot be
    // protected.
    if (!stored) return fail(stored.error());
    value = std::move(*stored);
  }
  std::string text = encode(copy);
  // The folder must exist before the temporary file can be created beside the target.
  if (auto r = platform::make_dirs(platform::dir_of(path)); !r) return r;
  return platform::write_file_atomic(path, path + ".tmp", text);
}

}  // namespace

// The starting point for a load. A bare Config has SpoolMax 0 and no EngineArgs, so decoding over
// it would give other results for absent keys.
Config Defaults() {
  Config c;
  c.EngineExe = std::string(platform::names::kEngineProgram);
  c.EngineArgs = std::vector<std::string>{"run"};
  c.APIBase = "http://127.0.0.1:8010";
  c.SpoolMax = 50000;
  return c;
}

std::optional<Error> decode(std::string_view text, Config& into) {
  // Top-level members in document order, so a repeated key (in any letter case) ends with
  // its last value.
  std::vector<std::pair<std::string, Json>> members;
  // The latest top-level key. Keys inside nested values arrive at a greater depth and do not touch
  // it, so it is still right when the nested value ends.
  std::string key;
  Json top;
  if (auto deep = json::check_depth(text); !deep) return deep.error();
  try {
    top = Json::parse(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
      // Depth 1 is the inside of the top-level object. For {"extra":{"client_id":"no"}} the inner
      // key and value come at depth 2 and are passed over; the end of the inner object comes at
      // depth 1 and stores the whole of it under "extra".
      if (depth != 1) return true;
      switch (event) {
        case Json::parse_event_t::key:
          key = parsed.get<std::string>();
          break;
        case Json::parse_event_t::value:
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
          members.emplace_back(key, parsed);
          break;
        default:
          break;
      }
      return true;
    });
  } catch (const Json::exception& e) {
    // Fields are set only after the whole text has parsed, so a syntax error leaves `into`
    // untouched, even by good members before the error.
    return Error(json::exception_text(e));
  }
  if (top.is_null()) return std::nullopt;
  if (!top.is_object()) return errorf("json: cannot unmarshal {} into a settings object", json_kind(top));

  std::optional<Error> first;
  // Going in document order lets a later duplicate overwrite an earlier one. An error is kept even
  // then: a bad spool_max followed by a good 7 ends with 7 and still returns the error.
  for (const auto& [k, v] : members) {
    for (const auto& f : fields()) {
      if (!same_key(k, f.key)) continue;
      if (v.is_null()) {
        // null keeps a field's value, except a list, which it empties.
        if (f.key == "engine_args") into.EngineArgs.reset();
      } else if (auto e = f.set(into, v, f.key); e && !first) {
        first = e;
      }
      break;
    }
  }
  return first;
}

// Writes secrets just as the record holds them; save protects them first. The keys keep this order
// in the file. engine_dir and install_id are left out when empty, the rest are written regardless.
std::string encode(const Config& c) {
  json::Ordered o;
  o["client_id"] = c.ClientID;
  o["site_id"] = c.SiteID;
  o["site_name"] = c.SiteName;
  o["broker_url"] = c.BrokerURL;
  o["broker_username"] = c.BrokerUsername;
  o["broker_password"] = c.BrokerPassword;
  o["broker_ca_file"] = c.BrokerCAFile;
  o["engine_exe"] = c.EngineExe;
  if (!c.EngineDir.empty()) o["engine_dir"] = c.EngineDir;
  // A missing list becomes null, which decode turns back into a missing list, so it stays distinct
  // from an empty one.
  o["engine_args"] = c.EngineArgs ? json::Ordered(*c.EngineArgs) : json::Ordered(nullptr);
  o["api_base"] = c.APIBase;
  o["api_user"] = c.APIUser;
  o["api_password"] = c.APIPassword;
  o["session_token"] = c.SessionToken;
  o["session_refresh"] = c.SessionRefresh;
  o["session_email"] = c.SessionEmail;
  o["cloud_base"] = c.CloudBase;
  o["agent_token"] = c.AgentToken;
  o["standalone"] = c.Standalone;
  o["spool_max"] = c.SpoolMax;
  if (!c.InstallID.empty()) o["install_id"] = c.InstallID;
  return json::dump(o, 2);
}

namespace {

// Does the work of Load and LoadLocked. `locked` says that the writers' lock is already held, so
// the file may be rewritten here without taking it.
Loaded load(const std::string& path, bool locked) {
  Loaded out{Defaults(), std::nullopt};
  out.config.path = path;
  bool missing = false;
  auto data = platform::read_file(path, &missing);
  if (!data) {
    // A missing file is no error and gets no identifier, so nothing is created on disk.
    if (!missing) out.err = data.error();
    return out;
  }
  // Returns before the identifier and the secrets are dealt with: a malformed file is not
  // rewritten, and its protected values stay in their stored form.
  if (auto e = decode(*data, out.config)) {
    out.err = wrapf(*e, "config {}: {}", path, *e);
    return out;
  }
  if (out.config.InstallID.empty()) {
    if (!locked) {
      // The rewrite must not put back an older text over another writer's: read again under
      // the writers' lock and add the identifier to what is there now. Without the lock the
      // identifier is still used, just not stored this time.
      if (auto lock = LockSettings(path); lock) return load(path, true);
      out.config.InstallID = newInstallID();
    } else {
      // Stored before the secrets are revealed below, so protected values go back as they were and
      // plain ones get protected. The result is dropped because the identifier is usable even if
      // it could not be written.
      out.config.InstallID = newInstallID();
      (void)save(out.config, path, true);
    }
  }
  // A secret that cannot be revealed becomes empty without failing the load, so the other settings
  // remain usable.
  for (const auto& secret : kSecretFields) {
    auto plain = reveal(out.config.*secret.field);
    out.config.*secret.field = plain ? std::move(*plain) : std::string();
  }
  return out;
}

}  // namespace

Loaded Load(const std::string& path) { return load(path, false); }

// Takes no lock itself but may rewrite the file, so the caller must hold the settings lock.
Loaded LoadLocked(const std::string& path) { return load(path, true); }

Result<void> Config::Save(std::string_view target) const { return save(*this, target, false); }

// The agent token plays no part in this.
bool Config::Configured() const { return !ClientID.empty() && !SiteID.empty() && !BrokerURL.empty(); }

// Without a stored InstallID each call draws a new one and does not keep it, so two calls give
// different names.
std::string Config::MQTTClientID() const {
  return "corvane-" + ClientID + "-" + SiteID + "-" + (InstallID.empty() ? newInstallID() : InstallID);
}

Config Config::WithEngineCredentials(const std::string& credentials_path) const {
  Config copy = *this;
  // Both must be empty. With only one set, the file is not read, so a user from one source is not
  // paired with a password from the other.
  if (copy.APIUser.empty() && copy.APIPassword.empty()) {
    UserPass read = EngineCredentials(credentials_path);
    copy.APIUser = read.user;
    copy.APIPassword = read.password;
  }
  return copy;
}

std::string newInstallID() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) return "x";
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    // High four bits first, so the byte 0x0a gives "0a" and the 4 bytes give 8 characters.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace corvane::config
