#include "agent/pkg/spool/spool.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `i`; -1 when they aren't.
long hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; k++) {
    int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// One well-formed UTF-8 sequence at `i` (no overlong forms, surrogates or values past
// U+10FFFF); its length, or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// The string starting at the quote at `i`; the position past its closing quote, or npos.
std::size_t scanString(std::string_view s, std::size_t i) {
  constexpr auto bad = std::string_view::npos;
  for (i++; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return bad;
    if (c == '\\') {
      if (i + 1 >= s.size()) return bad;
      char e = s[i + 1];
      if (e == 'u') {
        long u = hex4(s, i + 2);
        if (u < 0) return bad;
        i += 6;
        if (u >= 0xDC00 && u <= 0xDFFF) return bad;  // a low surrogate alone
        if (u >= 0xD800 && u <= 0xDBFF) {            // a high one needs its low one
          if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return bad;
          long low = hex4(s, i + 2);
          if (low < 0xDC00 || low > 0xDFFF) return bad;
          i += 6;
        }
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return bad;
      i += 2;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) return bad;
    i += n;
  }
  return bad;
}

// Whether a well-formed number out of a double's range is out of it at the large end (a tiny
// one just reads as 0).
bool tooLarge(std::string_view n) {
  if (!n.empty() && n[0] == '-') n.remove_prefix(1);
  std::size_t e = n.find_first_of("eE");
  long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = n.substr(e + 1);
    bool neg = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char c : digits) exp = std::min(exp * 10 + (c - '0'), 100000L);
    if (neg) exp = -exp;
    n = n.substr(0, e);
  }
  std::size_t dot = n.find('.');
  std::string_view whole = n.substr(0, dot);
  if (whole != "0") return static_cast<long>(whole.size()) - 1 + exp > 0;
  // 0.000ddd: as many places below 1 as there are zeros after the point.
  long zeros = 0;
  if (dot != std::string_view::npos) {
    for (std::size_t k = dot + 1; k < n.size() && n[k] == '0'; k++) zeros++;
  }
  return exp > zeros;
}

// The number starting at `i`; the position past it, or npos.
std::size_t scanNumber(std::string_view s, std::size_t i) {
  constexpr auto bad = std::string_view::npos;
  const std::size_t start = i;
  if (i < s.size() && s[i] == '-') i++;
  if (i >= s.size() || !isDigit(s[i])) return bad;
  if (s[i] == '0') {
    i++;
  } else {
    while (i < s.size() && isDigit(s[i])) i++;
  }
  bool plain = true;
  if (i < s.size() && s[i] == '.') {
    i++;
    if (i >= s.size() || !isDigit(s[i])) return bad;
    while (i < s.size() && isDigit(s[i])) i++;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    plain = false;
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (i >= s.size() || !isDigit(s[i])) return bad;
    while (i < s.size() && isDigit(s[i])) i++;
  }
  // Only an exponent or a very long run of digits can leave a double's range; such a number
  // would not survive a reader, so it is refused like any other malformed one.
  if (!plain || i - start > 300) {
    double v = 0;
    if (std::from_chars(s.data() + start, s.data() + i, v).ec == std::errc::result_out_of_range && tooLarge(s.substr(start, i - start))) {
      return bad;
    }
  }
  return i;
}

std::size_t skipWs(std::string_view s, std::size_t i);

// Scanning of one well-formed JSON value (validJson has accepted the whole text already):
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
  if (!validJson(text)) return failf("not valid JSON");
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

bool validJson(std::string_view s) {
  constexpr auto bad = std::string_view::npos;
  // Open containers, innermost last: '{' or '['. An explicit stack, so any depth is fine.
  std::string open;
  std::size_t i = skipWs(s, 0);
  for (;;) {
    // A value at `i`.
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '{' || c == '[') {
      open.push_back(c);
      i = skipWs(s, i + 1);
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        open.pop_back();
        i++;
      } else {
        if (c == '{') {
          if (i >= s.size() || s[i] != '"' || (i = scanString(s, i)) == bad) return false;
          i = skipWs(s, i);
          if (i >= s.size() || s[i] != ':') return false;
          i = skipWs(s, i + 1);
        }
        continue;
      }
    } else if (c == '"') {
      if ((i = scanString(s, i)) == bad) return false;
    } else if (c == '-' || isDigit(c)) {
      if ((i = scanNumber(s, i)) == bad) return false;
    } else if (s.substr(i, 4) == "true" || s.substr(i, 4) == "null") {
      i += 4;
    } else if (s.substr(i, 5) == "false") {
      i += 5;
    } else {
      return false;
    }
    // After a value: close containers, or go on to the next member or element.
    for (;;) {
      i = skipWs(s, i);
      if (open.empty()) return i == s.size();
      if (i >= s.size()) return false;
      char close = open.back() == '{' ? '}' : ']';
      if (s[i] == close) {
        open.pop_back();
        i++;
        continue;
      }
      if (s[i] != ',') return false;
      i = skipWs(s, i + 1);
      if (open.back() == '{') {
        if (i >= s.size() || s[i] != '"' || (i = scanString(s, i)) == bad) return false;
        i = skipWs(s, i);
        if (i >= s.size() || s[i] != ':') return false;
        i = skipWs(s, i + 1);
      }
      break;
    }
  }
}

Spool::Spool(std::string dir, std::size_t limit, Logger* log) : dir_(std::move(dir)), limit_(limit), log_(log) {}

Result<std::unique_ptr<Spool>> Spool::Open(const std::string& dir, int limit, Logger* log) {
  if (auto r = platform::make_dirs(dir); !r) return fail(wrap(r.error(), "spool"));
  // A link in the folder's place would send every entry (and its deletion) somewhere else.
  if (std::error_code ec; fs::symlink_status(dir, ec).type() != fs::file_type::directory) {
    return failf("spool: {} is not a folder of its own", dir);
  }
  std::unique_ptr<Spool> s(new Spool(dir, limit <= 0 ? kDefaultLimit : static_cast<std::size_t>(limit), log));
  std::lock_guard lock(s->mu_);
  s->file_mode_ = platform::new_file_mode(dir);
  s->nameless_ = platform::NewFile::CreateNameless(dir, s->file_mode_).has_value();
  if (auto f = platform::SyncedFolder::Open(dir)) s->folder_.emplace(std::move(*f));
  if (auto r = s->relistLocked(false); !r) return fail(r.error());
  // Continue after the highest entry the spool could have written; names of other shapes
  // neither stop nor steer the numbering (they are set aside when met).
  for (auto it = s->names_.rbegin(); it != s->names_.rend(); ++it) {
    if (ownName(*it)) {
      s->last_seq_ = *seqOf(*it);
      break;
    }
  }
  // Acknowledged entries left by an earlier run.
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(platform::join(dir, kSentDir), ec))) {
    s->list_sent_ = true;
    s->startRemoverLocked();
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
  if (!validJson(payload)) {
    return fail(errorf("spool: marshal payload: invalid JSON text {}", quote(payload.substr(0, 64))));
  }
  return appendEncoded(topic, std::string(payload));
}

Result<void> Spool::appendEncoded(std::string_view topic, std::string payload) {
  std::unique_lock lock(mu_);
  if (last_seq_ == std::numeric_limits<std::uint64_t>::max()) return failf("spool: sequence numbers exhausted");
  std::uint64_t seq = ++last_seq_;
  std::string text;
  try {
    text = encodeEntry(seq, topic, std::chrono::system_clock::now(), payload);
  } catch (const std::exception& ex) {
    return fail(errorf("spool: marshal entry: {}", ex.what()));
  }
  // The slow part, creating (when nameless), writing and syncing the file, runs unlocked.
  writing_.insert(seq);
  std::optional<Result<platform::NewFile>> named;
  if (!nameless_) named = createTempLocked(seq);
  lock.unlock();
  auto file = named ? std::move(*named) : platform::NewFile::CreateNameless(dir_, file_mode_);
  auto wrote = file ? file->Finish(text) : Result<void>(fail(file.error()));

  lock.lock();
  writing_.erase(seq);
  if (!wrote) {
    // Entries waiting behind this number may be committable now.
    committed_.notify_all();
    return fail(wrap(wrote.error(), "spool"));
  }
  Pending me{.seq = seq, .file = std::move(*file)};
  ready_.emplace(seq, &me);
  // Whoever finds committable entries and no commit under way commits them all, its own or not.
  while (!me.done) {
    if (!committing_ && committableLocked()) {
      commitLocked(lock);
    } else {
      committed_.wait(lock);
    }
  }
  return me.result;
}

// The temporary file of entry `seq` where files can't be nameless, named as the platform names
// temporary files after ".<20 digits>.tmp". It changes the folder: a change by someone else
// since our last look must be found before our mark hides it, and ours must never look like
// someone else's.
Result<platform::NewFile> Spool::createTempLocked(std::uint64_t seq) {
  auto synced = syncLocked();
  auto file = platform::NewFile::Create(platform::join(dir_, fmt::format(".{:020}.tmp", seq)), file_mode_);
  markLocked();
  if (!synced) marker_.reset();
  return file;
}

bool Spool::committableLocked() const {
  return !ready_.empty() && (writing_.empty() || ready_.begin()->first < *writing_.begin());
}

void Spool::commitLocked(std::unique_lock<std::mutex>& lock) {
  committing_ = true;
  const std::uint64_t below = writing_.empty() ? std::numeric_limits<std::uint64_t>::max() : *writing_.begin();
  std::vector<Pending*> group;
  for (auto it = ready_.begin(); it != ready_.end() && it->first < below; it = ready_.erase(it)) group.push_back(it->second);

  // Anything someone else changed while the files were written must be found before our mark
  // hides it.
  auto looked = syncLocked();
  // Put in place in sequence order; a failure fails that append alone.
  std::vector<Pending*> renamed;
  for (Pending* p : group) {
    if (auto r = p->file.Place(platform::join(dir_, entryName(p->seq))); !r) {
      p->result = fail(wrap(r.error(), "spool"));
      p->done = true;
      continue;
    }
    renamed.push_back(p);
  }
  markLocked();
  if (!looked) marker_.reset();
  Result<void> synced;
  if (!renamed.empty()) {
    hidden_from_ = renamed.front()->seq;
    hidden_to_ = renamed.back()->seq;
    lock.unlock();
    synced = folder_ ? folder_->Sync() : platform::sync_dir(dir_);
    lock.lock();
    hidden_from_ = 1;
    hidden_to_ = 0;
    folder_syncs_++;
  }
  // Even when the sync failed the entries are in the folder, so they are queued.
  for (Pending* p : renamed) names_.insert(entryName(p->seq));
  Result<void> trimmed = trimLocked();
  for (Pending* p : renamed) {
    p->result = !synced ? fail(wrap(synced.error(), "spool")) : trimmed;
    p->done = true;
  }
  committing_ = false;
  committed_.notify_all();
}

Result<void> Spool::syncLocked() {
  bool marked = false;
  if (marker_) {
    std::error_code ec;
    auto m = fs::last_write_time(dir_, ec);
    marked = !ec && m == *marker_;
  }
  if (marked && !names_.empty()) return {};
  // An empty index is cheap to confirm, and confirming it catches anything that slipped in
  // while one of our own changes was being made.
  return relistLocked(marked);
}

void Spool::markLocked() {
  // Push the folder's time well into the past. Any later change, ours or not, is stamped with
  // the present by the file system, however coarse its clock, so it never matches the marker;
  // and unlike a stamp of the present, the marker can't be shared by a change made in the same
  // clock tick as our own.
  auto t = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  std::error_code ec;
  fs::last_write_time(dir_, t, ec);
  if (!ec && exact_times_) {
    marker_ = t;
    return;
  }
  if (!ec) {
    // A coarse file system stores an earlier time, which serves as well.
    auto stored = fs::last_write_time(dir_, ec);
    if (!ec && stored <= t && stored > t - std::chrono::seconds(5)) {
      exact_times_ = stored == t;
      marker_ = stored;
      return;
    }
  }
  marker_.reset();  // list on every operation instead
}

Result<void> Spool::relistLocked(bool marked) {
  // Mark first: anything that changes after this is seen by the next operation. A folder that
  // still bears the mark needs no new one, so an idle queue doesn't write to the disk.
  if (!marked) markLocked();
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
    if (auto seq = seqOf(name); seq && *seq >= hidden_from_ && *seq <= hidden_to_ && ownName(name)) continue;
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
  if (names_.size() <= limit_) return {};
  Result<void> out;
  bool changed = false;
  // Moved aside like acknowledged entries, so a full queue doesn't make every append wait for
  // a deletion.
  const bool aside = sentDirLocked();
  while (names_.size() > limit_) {
    auto it = names_.begin();
    const std::string path = platform::join(dir_, *it);
    std::error_code ec;
    if (!moveToSentLocked(*it, aside)) fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      out = fail(wrap(fsError("remove", path, ec), "spool"));
      break;
    }
    stuck_.erase(*it);
    names_.erase(it);
    dropped_++;
    changed = true;
  }
  if (changed) markLocked();
  if (!leaving_.empty()) startRemoverLocked();
  return out;
}

void Spool::quarantineLocked(const std::string& name, std::string_view why) {
  std::string from = platform::join(dir_, name);
  std::string corrupt = platform::join(dir_, kCorruptDir);
  std::error_code ec;
  if (platform::make_dirs(corrupt) && fs::symlink_status(corrupt, ec).type() == fs::file_type::directory) {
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

Result<std::vector<Entry>> Spool::Peek(std::size_t n) { return PeekAfter(0, n); }

Result<std::vector<Entry>> Spool::PeekAfter(std::uint64_t after, std::size_t n) {
  if (n == 0) n = 1;
  std::lock_guard lock(mu_);
  if (auto r = syncLocked(); !r) return fail(r.error());
  std::vector<Entry> out;
  bool changed = false;
  // Names sort as their numbers do, foreign names of other lengths aside: those start the walk
  // only when `after` is 0, which is where they are set aside.
  auto first = after == 0 ? names_.begin() : names_.upper_bound(entryName(after));
  for (auto it = first; it != names_.end() && out.size() < n;) {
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
    auto file = platform::read_regular_file(path, kMaxEntryBytes);
    if (!file) {
      if (changed) markLocked();
      return fail(wrap(file.error(), "spool"));
    }
    using Status = platform::RegularFile::Status;
    if (file->status == Status::missing) {
      names_.erase(name);
      continue;
    }
    if (file->status == Status::not_regular) {
      bad("not a regular file");
      continue;
    }
    if (file->status == Status::too_large) {
      bad(fmt::format("{} bytes is too large for an entry", file->size));
      continue;
    }
    auto e = decodeEntry(file->data);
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
  const bool aside = sentDirLocked();
  std::vector<fs::path> paths;  // to delete here
  std::vector<std::uint64_t> deleting;
  Result<void> out;
  bool changed = false;
  for (std::uint64_t seq : seqs) {
    const std::string name = entryName(seq);
    if (moveToSentLocked(name, aside)) {
      names_.erase(name);
      changed = true;
      continue;
    }
    paths.emplace_back(platform::join(dir_, name));
    deleting.push_back(seq);
  }
  std::vector<std::error_code> errs(paths.size());
  removeAll(paths, errs);
  for (std::size_t i = 0; i < paths.size(); i++) {
    if (errs[i] && errs[i] != std::errc::no_such_file_or_directory) {
      if (out) out = fail(wrap(fsError("remove", paths[i].string(), errs[i]), "spool"));
      continue;
    }
    names_.erase(entryName(deleting[i]));
    changed = true;
  }
  if (changed) markLocked();
  if (!synced) marker_.reset();
  if (!leaving_.empty()) startRemoverLocked();
  return out;
}

Spool::~Spool() {
  std::thread remover;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    remover = std::move(remover_);
  }
  // Files still waiting are deleted by the next Open.
  more_cv_.notify_all();
  if (remover.joinable()) remover.join();
}

// Whether acknowledged entries can be moved to the sent folder: it is made when missing, and
// must be a folder of its own, not a link that would send the files (and their deletion)
// somewhere else.
bool Spool::sentDirLocked() {
  const std::string sent = platform::join(dir_, kSentDir);
  std::error_code ec;
  auto type = fs::symlink_status(sent, ec).type();
  if (type == fs::file_type::not_found && platform::make_dirs(sent)) type = fs::symlink_status(sent, ec).type();
  return type == fs::file_type::directory;
}

// Moves entry file `name` into the sent folder when that folder can be used (`aside`, from
// sentDirLocked); true when the file is dealt with (moved, or already gone), false when it must
// be deleted here. A moved file waits in `leaving_` for the remover.
bool Spool::moveToSentLocked(const std::string& name, bool aside) {
  if (!aside || !ownName(name)) return false;
  std::error_code ec;
  fs::rename(platform::join(dir_, name), platform::join(platform::join(dir_, kSentDir), name), ec);
  if (!ec) leaving_.push_back(*seqOf(name));
  return !ec || ec == std::errc::no_such_file_or_directory;
}

void Spool::startRemoverLocked() {
  if (remover_running_) {
    more_cv_.notify_one();
    return;
  }
  if (remover_.joinable()) remover_.join();  // ended, or about to: it holds no lock now
  try {
    remover_ = std::thread([this] { removeSent(); });
    remover_running_ = true;
  } catch (const std::system_error&) {
    // No thread to be had: the files wait for the next Ack or Open.
  }
}

void Spool::removeSent() {
  const std::string sent = platform::join(dir_, kSentDir);
  for (;;) {
    std::vector<std::uint64_t> seqs;
    bool list = false;
    {
      // Lingers a while: at a full queue every append moves one entry aside, and a thread
      // apiece would cost more than the deletion.
      std::unique_lock lock(mu_);
      more_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return !leaving_.empty() || list_sent_ || closing_; });
      // Deleting competes with delivery for the disk and the processor, and on some disks
      // costs more than the delivery: while acknowledgements keep coming, the files wait for
      // them to pause, up to as many as the queue itself may hold.
      for (std::size_t before = 0; !closing_ && leaving_.size() != before && leaving_.size() < limit_;) {
        before = leaving_.size();
        more_cv_.wait_for(lock, kDeferPause);
      }
      if ((leaving_.empty() && !list_sent_) || closing_) {
        remover_running_ = false;
        return;
      }
      seqs.swap(leaving_);
      // A file that resisted (held open elsewhere, say) is tried again with the next ones.
      seqs.insert(seqs.end(), resisting_.begin(), resisting_.end());
      resisting_.clear();
      std::swap(list, list_sent_);
    }
    if (list) {
      // Only names the spool writes: whatever else is in there isn't ours to delete.
      std::error_code ec;
      for (fs::directory_iterator it(sent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (ownName(name)) seqs.push_back(*seqOf(name));
      }
    }
    std::vector<fs::path> paths;
    paths.reserve(seqs.size());
    for (std::uint64_t seq : seqs) paths.push_back(platform::join(sent, entryName(seq)));
    std::vector<std::error_code> errs(paths.size());
    removeAll(paths, errs, &closing_);
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < seqs.size(); i++) {
      if (errs[i] && errs[i] != std::errc::no_such_file_or_directory) resisting_.push_back(seqs[i]);
    }
  }
}

void Spool::removeAll(const std::vector<fs::path>& paths, std::vector<std::error_code>& errs,
                      const std::atomic<bool>* stop) {
  // On some disks a removal waits a long while (for the disk to hear of the freed blocks, say)
  // and several at once overlap their waits. When the first removal of a batch is that slow, a
  // few short-lived threads share the rest; they only make system calls, so they allocate
  // nothing and leave no memory arena.
  constexpr std::size_t kHelpers = 3, kWorthIt = 8;
  constexpr auto kSlow = std::chrono::microseconds(500);
  if (paths.empty()) return;
  auto start = std::chrono::steady_clock::now();
  fs::remove(paths[0], errs[0]);
  std::atomic<std::size_t> next = 1;
  auto work = [&] {
    for (std::size_t i; !(stop != nullptr && *stop) && (i = next++) < paths.size();) fs::remove(paths[i], errs[i]);
  };
  std::vector<std::jthread> helpers;
  if (paths.size() >= kWorthIt && std::chrono::steady_clock::now() - start >= kSlow) {
    try {
      for (std::size_t k = 0; k < kHelpers; k++) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // No threads to be had: the ones started and this one do the work.
    }
  }
  work();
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

std::uint64_t Spool::FolderSyncs() {
  std::lock_guard lock(mu_);
  return folder_syncs_;
}

}  // namespace corvane::spool
