#include "agent/pkg/spool/spool.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"

namespace corvane::spool {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExt = ".evt";
constexpr std::size_t kDigits = 20;

Error fsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return errorf("{} {}: {}", op, path, ec.message());
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A name the spool itself writes: exactly 20 digits and ".evt", within the 64-bit range.
bool ownName(std::string_view name) {
  if (name.size() != kDigits + kExt.size() || !endsWith(name, kExt)) return false;
  return seqOf(name).has_value() && std::all_of(name.begin(), name.begin() + kDigits, [](char c) {
           return c >= '0' && c <= '9';
         });
}

// Scanning of one well-formed JSON value (nlohmann has accepted the whole text already):
// returns the position just past the value that starts at `i`.
std::size_t skipWs(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  return i;
}

std::size_t skipString(std::string_view s, std::size_t i) {
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i) - 1;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    i++;
  }
  return i;
}

// Decodes an entry file; the payload keeps its exact bytes. Keys may come in any order and
// unknown keys are ignored, but every field must be there with its type.
Result<Entry> decodeEntry(std::string_view text) {
  if (!json::Json::accept(text)) return failf("not valid JSON");
  std::size_t i = skipWs(text, 0);
  if (i >= text.size() || text[i] != '{') return failf("not a JSON object");
  bool have_seq = false, have_topic = false, have_created = false, have_payload = false;
  Entry e;
  i = skipWs(text, i + 1);
  while (i < text.size() && text[i] != '}') {
    std::size_t kend = skipString(text, i);
    std::string key = json::Json::parse(text.substr(i, kend - i)).get<std::string>();
    i = skipWs(text, skipWs(text, kend) + 1);  // past ':'
    std::size_t vend = skipValue(text, i);
    std::string_view raw = text.substr(i, vend - i);
    try {
      if (key == "seq") {
        auto v = json::Json::parse(raw);
        if (!v.is_number_unsigned()) return failf("seq is not an unsigned number");
        e.Seq = v.get<std::uint64_t>();
        have_seq = true;
      } else if (key == "topic") {
        auto v = json::Json::parse(raw);
        if (!v.is_string() || v.get_ref<const std::string&>().empty()) return failf("topic is not a non-empty text");
        e.Topic = v.get<std::string>();
        have_topic = true;
      } else if (key == "created") {
        auto v = json::Json::parse(raw);
        if (!v.is_string()) return failf("created is not a text");
        auto t = parse_rfc3339(v.get_ref<const std::string&>());
        if (!t) return fail(t.error());
        e.Created = *t;
        have_created = true;
      } else if (key == "payload") {
        e.Payload = std::string(raw);
        have_payload = true;
      }
    } catch (const std::exception& ex) {
      return failf("field {}: {}", key, ex.what());
    }
    i = skipWs(text, vend);
    if (i < text.size() && text[i] == ',') i = skipWs(text, i + 1);
  }
  if (!have_seq || !have_topic || !have_created || !have_payload) return failf("missing fields");
  return e;
}

std::string encodeEntry(std::uint64_t seq, std::string_view topic, SysTime created, std::string_view payload) {
  std::string out = R"({"seq":)";
  out += std::to_string(seq);
  out += R"(,"topic":)";
  out += json::dump(json::Json(std::string(topic)));
  out += R"(,"created":")";
  out += format_rfc3339_nano(created);
  out += R"(","payload":)";
  out += payload;
  out += '}';
  return out;
}

}  // namespace

std::string entryName(std::uint64_t seq) { return fmt::format("{:020}{}", seq, kExt); }

std::optional<std::uint64_t> seqOf(std::string_view name) {
  if (endsWith(name, kExt)) name.remove_suffix(kExt.size());
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return v;
}

Spool::Spool(std::string dir, std::size_t limit, Logger* log) : dir_(std::move(dir)), limit_(limit), log_(log) {}

Result<std::unique_ptr<Spool>> Spool::Open(const std::string& dir, int limit, Logger* log) {
  if (auto r = platform::make_dirs(dir); !r) return fail(wrap(r.error(), "spool"));
  std::unique_ptr<Spool> s(new Spool(dir, limit <= 0 ? kDefaultLimit : static_cast<std::size_t>(limit), log));
  std::lock_guard lock(s->mu_);
  if (auto r = s->relistLocked(); !r) return fail(r.error());
  // Continue after the highest entry the spool could have written; names of other shapes
  // neither stop nor steer the numbering (they are set aside when met).
  for (auto it = s->names_.rbegin(); it != s->names_.rend(); ++it) {
    if (ownName(*it)) {
      s->last_seq_ = *seqOf(*it);
      break;
    }
  }
  return s;
}

Result<void> Spool::Append(std::string_view topic, const json::Json& payload) {
  std::string text;
  try {
    text = json::dump(payload);
  } catch (const std::exception& ex) {
    return fail(errorf("spool: marshal payload: {}", ex.what()));
  }
  return appendEncoded(topic, std::move(text));
}

Result<void> Spool::Append(std::string_view topic, const json::Ordered& payload) {
  std::string text;
  try {
    text = json::dump(payload);
  } catch (const std::exception& ex) {
    return fail(errorf("spool: marshal payload: {}", ex.what()));
  }
  return appendEncoded(topic, std::move(text));
}

Result<void> Spool::AppendRaw(std::string_view topic, std::string_view payload) {
  if (!json::Json::accept(payload)) {
    return fail(errorf("spool: marshal payload: invalid JSON text {}", quote(payload.substr(0, 64))));
  }
  return appendEncoded(topic, std::string(payload));
}

Result<void> Spool::appendEncoded(std::string_view topic, std::string payload) {
  std::lock_guard lock(mu_);
  if (last_seq_ == std::numeric_limits<std::uint64_t>::max()) return failf("spool: sequence numbers exhausted");
  std::uint64_t seq = ++last_seq_;
  std::string name = entryName(seq);
  std::string text = encodeEntry(seq, topic, std::chrono::system_clock::now(), payload);
  // A change by someone else since our last look must be found before ours hides it.
  auto synced = syncLocked();
  std::string tmp = fmt::format(".{:020}.tmp", seq);
  auto wrote = platform::write_file_atomic(platform::join(dir_, name), platform::join(dir_, tmp), text);
  // The rename may have happened even when syncing the folder failed afterwards.
  std::error_code ec;
  if (fs::exists(platform::join(dir_, name), ec)) names_.insert(name);
  markLocked();
  if (!wrote) return fail(wrap(wrote.error(), "spool"));
  if (!synced) {
    // Our entry is stored; the index is rebuilt on the next operation.
    marker_.reset();
  }
  return trimLocked();
}

Result<void> Spool::syncLocked() {
  if (marker_ && !names_.empty()) {
    std::error_code ec;
    auto m = fs::last_write_time(dir_, ec);
    if (!ec && m == *marker_) return {};
  }
  // An empty index is cheap to confirm, and confirming it catches anything that slipped in
  // while one of our own changes was being made.
  return relistLocked();
}

void Spool::markLocked() {
  // Push the folder's time well into the past. Any later change, ours or not, is stamped with
  // the present by the file system, however coarse its clock, so it never matches the marker;
  // and unlike a stamp of the present, the marker can't be shared by a change made in the same
  // clock tick as our own.
  auto t = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  std::error_code ec;
  fs::last_write_time(dir_, t, ec);
  if (!ec) {
    // A coarse file system stores an earlier time, which serves as well.
    auto stored = fs::last_write_time(dir_, ec);
    if (!ec && stored <= t && stored > t - std::chrono::seconds(5)) {
      marker_ = stored;
      return;
    }
  }
  marker_.reset();  // list on every operation instead
}

Result<void> Spool::relistLocked() {
  // Mark first: anything that changes after this is seen by the next operation.
  markLocked();
  std::vector<std::string> found;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    marker_.reset();
    return fail(wrap(fsError("open", dir_, ec), "spool"));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!endsWith(name, kExt)) continue;
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    found.push_back(std::move(name));
  }
  if (ec) {
    marker_.reset();
    return fail(wrap(fsError("readdir", dir_, ec), "spool"));
  }
  std::sort(found.begin(), found.end());
  names_ = std::set<std::string>(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return {};
}

Result<void> Spool::trimLocked() {
  Result<void> out;
  bool changed = false;
  while (names_.size() > limit_) {
    auto it = names_.begin();
    std::error_code ec;
    fs::remove(platform::join(dir_, *it), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      out = fail(wrap(fsError("remove", platform::join(dir_, *it), ec), "spool"));
      break;
    }
    stuck_.erase(*it);
    names_.erase(it);
    dropped_++;
    changed = true;
  }
  if (changed) markLocked();
  return out;
}

void Spool::quarantineLocked(const std::string& name, std::string_view why) {
  std::string from = platform::join(dir_, name);
  std::string corrupt = platform::join(dir_, kCorruptDir);
  std::error_code ec;
  if (platform::make_dirs(corrupt)) {
    fs::rename(from, platform::join(corrupt, name), ec);
    if (!ec) {
      names_.erase(name);
      logf(log_, "spool: moved {} to {}: {}", name, kCorruptDir, why);
      return;
    }
  }
  ec.clear();
  fs::remove(from, ec);
  if (!ec) {
    names_.erase(name);
    logf(log_, "spool: deleted {}: {}", name, why);
    return;
  }
  if (stuck_.insert(name).second) logf(log_, "spool: skipping {}: {}; it could not be set aside: {}", name, why, ec.message());
}

Result<std::vector<Entry>> Spool::Peek(std::size_t n) {
  if (n == 0) n = 1;
  std::lock_guard lock(mu_);
  if (auto r = syncLocked(); !r) return fail(r.error());
  std::vector<Entry> out;
  bool changed = false;
  for (auto it = names_.begin(); it != names_.end() && out.size() < n;) {
    const std::string name = *it;
    ++it;  // `name` may leave the index below; `it` stays valid
    if (stuck_.contains(name)) continue;
    std::string path = platform::join(dir_, name);
    auto bad = [&](std::string_view why) {
      quarantineLocked(name, why);
      changed = true;
    };
    if (!ownName(name)) {
      bad("not a name the spool writes");
      continue;
    }
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec || st.type() == fs::file_type::not_found) {
      names_.erase(name);
      continue;
    }
    if (st.type() != fs::file_type::regular) {
      bad("not a regular file");
      continue;
    }
    auto size = fs::file_size(path, ec);
    if (!ec && size > kMaxEntryBytes) {
      bad(fmt::format("{} bytes is too large for an entry", size));
      continue;
    }
    bool missing = false;
    auto text = platform::read_file(path, &missing);
    if (!text) {
      if (missing) {
        names_.erase(name);
        continue;
      }
      if (changed) markLocked();
      return fail(wrap(text.error(), "spool"));
    }
    auto e = decodeEntry(*text);
    if (!e) {
      bad(e.error().text());
      continue;
    }
    if (e->Seq != *seqOf(name)) {
      // Acknowledging it would remove another file and leave this one to be sent forever.
      bad(fmt::format("it holds entry {}", e->Seq));
      continue;
    }
    out.push_back(std::move(*e));
  }
  if (changed) markLocked();
  return out;
}

Result<void> Spool::Ack(std::span<const std::uint64_t> seqs) {
  std::lock_guard lock(mu_);
  auto synced = syncLocked();
  Result<void> out;
  bool changed = false;
  for (std::uint64_t seq : seqs) {
    std::string name = entryName(seq);
    std::error_code ec;
    fs::remove(platform::join(dir_, name), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      out = fail(wrap(fsError("remove", platform::join(dir_, name), ec), "spool"));
      break;
    }
    names_.erase(name);
    changed = true;
  }
  if (changed) markLocked();
  if (!synced) marker_.reset();
  return out;
}

std::size_t Spool::Len() {
  std::lock_guard lock(mu_);
  if (!syncLocked()) return 0;
  return names_.size();
}

std::uint64_t Spool::Dropped() {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace corvane::spool
