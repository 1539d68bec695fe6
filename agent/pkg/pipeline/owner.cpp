/*
 * Lets one process per state root own the pipeline and tells the others about it through three
 * files there: the lock, the record and the note. The owner goes through TryTake, then Publish and
 * TakeRequest as often as needed, then Release. Others call LookAtOwner to see the lock and the
 * record, MayAsk to learn whether a request is allowed, and Ask to leave one. The lock alone says
 * whether an owner exists now; the record outlives it.
 */
#include "agent/pkg/pipeline/owner.hpp"

#include <chrono>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/core/time.hpp"
#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/platform/procs.hpp"

namespace corvane::pipeline {

namespace {

// Bounds for reading back the record and the note, both of which another process may have written.
constexpr std::size_t kMaxRecord = 64 * 1024;
constexpr std::size_t kMaxNote = 256;

std::string now() { return format_rfc3339(std::chrono::system_clock::now()); }

// Reads one key without ever failing the whole record: a missing key or a value of the wrong type
// gives the fallback, so {"pid":"x"} read as an int gives 0.
template <class T>
T field(const json::Json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

// The key names must match those in RecordFromJSON, since a key it doesn't find quietly becomes a
// default.
json::Ordered ToJSON(const OwnerRecord& r) {
  json::Ordered engine{{"state", r.EngineState}, {"error", r.EngineError}, {"since", r.EngineSince},
                       {"restarts", r.Restarts}};
  // Without a ProgressWhat the percent is left out as well and reads back as 0.
  if (!r.ProgressWhat.empty()) engine["progress"] = json::Ordered{{"what", r.ProgressWhat}, {"percent", r.ProgressPercent}};
  return json::Ordered{{"pid", r.Pid},
                       {"program", r.Program},
                       {"service", r.Service},
                       {"account", r.Account},
                       {"started_at", r.StartedAt},
                       {"ended_at", r.EndedAt},
                       {"engine", engine},
                       {"pipeline", json::Ordered{{"claimed", r.Claimed},
                                                  {"standalone", r.Standalone},
                                                  {"broker_up", r.BrokerUp},
                                                  {"queued", r.Queued},
                                                  {"dropped", r.Dropped},
                                                  {"accepted", r.Accepted},
                                                  {"images_not_sent", r.ImagesNotSent},
                                                  {"last_delivery", r.LastDelivery},
                                                  {"webhook_url", r.Webhook}}}};
}

OwnerRecord RecordFromJSON(const json::Json& j) {
  OwnerRecord r;
  if (!j.is_object()) return r;
  r.Pid = field(j, "pid", 0);
  r.Program = field(j, "program", std::string());
  r.Service = field(j, "service", false);
  r.Account = field(j, "account", std::string());
  r.StartedAt = field(j, "started_at", std::string());
  r.EndedAt = field(j, "ended_at", std::string());
  // A missing engine object reads as an empty one, so the state becomes "stopped". A value of
  // another type, such as [1], fails the check below and leaves the defaults of OwnerRecord in
  // place.
  json::Json engine = field(j, "engine", json::Json::object());
  if (engine.is_object()) {
    r.EngineState = field(engine, "state", std::string("stopped"));
    r.EngineError = field(engine, "error", std::string());
    r.EngineSince = field(engine, "since", std::string());
    r.Restarts = field(engine, "restarts", 0);
    json::Json progress = field(engine, "progress", json::Json::object());
    if (progress.is_object()) {
      r.ProgressWhat = field(progress, "what", std::string());
      r.ProgressPercent = field(progress, "percent", 0);
    }
  }
  json::Json p = field(j, "pipeline", json::Json::object());
  if (p.is_object()) {
    r.Claimed = field(p, "claimed", false);
    r.Standalone = field(p, "standalone", false);
    r.BrokerUp = field(p, "broker_up", false);
    r.Queued = field(p, "queued", int64_t{0});
    r.Dropped = field(p, "dropped", uint64_t{0});
    r.Accepted = field(p, "accepted", uint64_t{0});
    r.ImagesNotSent = field(p, "images_not_sent", uint64_t{0});
    r.LastDelivery = field(p, "last_delivery", std::string());
    r.Webhook = field(p, "webhook_url", std::string());
  }
  return r;
}

std::string LockPath(const std::string& state_root) { return platform::join(state_root, "pipeline.lock"); }
std::string RecordPath(const std::string& state_root) { return platform::join(state_root, "pipeline.json"); }
std::string NotePath(const std::string& state_root) { return platform::join(state_root, "pipeline.request"); }

// Has three outcomes: an error when the lock couldn't be tried, an empty optional when someone
// else holds it, and an Ownership whose first record has been written. The note and the record are
// touched only once the lock is held, so a process that loses the race leaves the owner's files
// alone.
Result<std::optional<Ownership>> Ownership::TryTake(const std::string& state_root, std::string_view program) {
  auto lock = platform::PipelineLock::TryTake(LockPath(state_root));
  if (!lock) return fail(wrap(lock.error(), "pipeline lock"));
  if (!*lock) return std::optional<Ownership>();
  OwnerRecord me;
  me.Pid = platform::current_pid();
  me.Program = std::string(program);
  me.Service = platform::run_as_service();
  me.Account = platform::current_account();
  me.StartedAt = now();
  // The engine counts as stopped from the moment the process starts, which gives Publish a first
  // "since" to carry on.
  me.EngineSince = me.StartedAt;
  // A note left for an earlier owner is not this one's to act on.
  (void)platform::take_note_of_same_account(NotePath(state_root), kMaxNote);
  Ownership owner(state_root, std::move(**lock), me);
  owner.write(me);
  return std::optional<Ownership>(std::move(owner));
}

// The caller's identity fields are overwritten with those from TryTake, so a caller can pass any
// record and change only the engine and pipeline values.
void Ownership::Publish(OwnerRecord record) {
  if (released_) return;
  record.Pid = me_.Pid;
  record.Program = me_.Program;
  record.Service = me_.Service;
  record.Account = me_.Account;
  record.StartedAt = me_.StartedAt;
  record.EndedAt.clear();
  const OwnerRecord& before = written_ ? *written_ : me_;
  // An unchanged state keeps its old time; a changed one gets the current time. This must come
  // before the comparison below, or a caller's stale EngineSince would make equal records look
  // different and rewrite the file each time.
  record.EngineSince = record.EngineState == before.EngineState && !before.EngineSince.empty() ? before.EngineSince : now();
  if (written_ && record == *written_) return;
  write(record);
}

void Ownership::write(const OwnerRecord& record) {
  const std::string path = RecordPath(root_);
  // Shown to windows only: a record that can't be written leaves them the previous one.
  if (platform::write_file_atomic(path, path + ".tmp", json::dump(ToJSON(record)) + "\n")) written_ = record;
}

// Taking the note also removes it, so a request is acted on once, and an unknown word is used up
// without effect. Trimming lets "start" with a line break after it count as "start".
std::optional<std::string> Ownership::TakeRequest() {
  if (released_) return std::nullopt;
  auto note = platform::take_note_of_same_account(NotePath(root_), kMaxNote);
  if (!note) return std::nullopt;
  std::string what(trim_space(*note));
  if (what != "start" && what != "stop") return std::nullopt;
  return what;
}

void Ownership::Release(OwnerRecord last) {
  if (released_) return;
  // Must run before released_ is set, because Publish does nothing after that.
  Publish(std::move(last));
  OwnerRecord ended = written_ ? *written_ : me_;
  ended.EndedAt = now();
  ended.BrokerUp = false;
  // The closing record is written while the lock is still held. Once the lock is free a new owner
  // may write its own record, which this one would then replace.
  write(ended);
  released_ = true;
  lock_.Release();
}

Owner LookAtOwner(const std::string& state_root) {
  Owner o;
  auto held = platform::PipelineLock::Held(LockPath(state_root));
  // A failed check of the lock counts as not held.
  o.Held = held && *held;
  // Read whether or not the lock is held, so the last holder's record can still be shown. A file
  // that is unreadable or not valid JSON leaves Record empty.
  auto file = platform::read_regular_file(RecordPath(state_root), kMaxRecord);
  if (file && file->status == platform::RegularFile::Status::ok) {
    if (auto j = json::parse(file->data)) o.Record = RecordFromJSON(*j);
  }
  return o;
}

bool MayAsk(const OwnerRecord& record) {
  // The check for an empty account keeps two unknown accounts from passing as the same one.
  return !record.Service && !record.Account.empty() && record.Account == platform::current_account();
}

// Checks neither MayAsk nor the word: the first is up to the caller, and TakeRequest drops words
// other than "start" and "stop".
Result<void> Ask(const std::string& state_root, std::string_view what) {
  const std::string path = NotePath(state_root);
  return platform::write_file_atomic(path, path + ".tmp", what);
}

std::string WhoRuns(const OwnerRecord& r) {
  if (r.Service) {
    return fmt::format("Recognition on this PC is run by the Corvane service. To stop it, an administrator can {}.",
                       platform::names::kServiceStop);
  }
  // A program name other than kProgramWindow, even an empty one, is shown as the agent.
  std::string who = r.Program == kProgramWindow ? "the Corvane window" : std::string(platform::names::kAgentProgram);
  if (MayAsk(r)) return fmt::format("Recognition on this PC is run by {} (process {}).", who, r.Pid);
  return fmt::format("Recognition on this PC is run by {} (process {}) of the account {}. Stop it there.", who, r.Pid,
                     r.Account.empty() ? "unknown" : r.Account);
}

}  // namespace corvane::pipeline
