/*
 * Brings the engine's cameras in line with head office's list and reports their state. Run drives
 * two timers on one thread: a full pass through Once, and a plain report in between. Once fetches
 * both lists, removes, updates or adds cameras, then reports with the cameras only the engine
 * knows, and runs the checks last. The map of applied revisions carries over from pass to pass and
 * decides which cameras need an update.
 */
#include "agent/pkg/cameras/syncer.hpp"

#include <algorithm>
#include <set>

#include "agent/pkg/cameras/checks.hpp"

namespace corvane::cameras {
namespace {

using Clock = Context::Clock;

// Returns a reference to one of its arguments, so both must outlive the use of the result.
const std::string& orElse(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// The next tick of a timer whose tick at `t` was just taken: a tick that fell due meanwhile
// is kept (taken at once), any further ones are dropped.
void advance(Clock::time_point& t, Clock::duration period) {
  auto now = Clock::now();
  t += period;
  // With a 120 s period, a tick at 0 and the time now 300, t becomes 120 and then 240: that one is
  // taken at once, the one at 120 is dropped, and the next falls at 360.
  if (t <= now) t += ((now - t) / period) * period;
}

}  // namespace

Local toLocal(const Desired& d) {
  return Local{.ID = d.CameraID,
               .Label = d.Label,
               .Host = d.Host,
               .Port = d.Port,
               .Path = d.Path,
               .Username = d.Username,
               .Password = d.Password,
               .MaxWidth = d.MaxWidth,
               .Tuning = d.Tuning,
               .Connected = false};
}

// One engine client fills both Engine and Prober, and one head-office client both Cloud and
// Checks, so each pair shares a single object.
std::unique_ptr<Syncer> New(std::shared_ptr<EngineClient> engine, std::shared_ptr<CloudClient> cloud, Logger* log) {
  auto s = std::make_unique<Syncer>();
  s->Engine = engine;
  s->Prober = engine;
  s->Cloud = cloud;
  s->Checks = cloud;
  s->Log = log;
  return s;
}

void Syncer::Run(const Context& ctx) {
  const Clock::duration pass_every = Interval.count() > 0 ? Clock::duration(Interval) : kDefaultSyncInterval;
  const Clock::duration report_every =
      SnapshotEvery.count() > 0 ? Clock::duration(SnapshotEvery) : kDefaultSnapshotEvery;
  // Never longer than the normal interval: with passes every 5 s, the retry is 5 s too and not 10.
  const Clock::duration engine_retry =
      std::min(pass_every, EngineRetry.count() > 0 ? Clock::duration(EngineRetry) : Clock::duration(kDefaultEngineRetry));
  quiet_until_ = Clock::now() + (StartGrace.count() > 0 ? Clock::duration(StartGrace)
                                                          : Clock::duration(kDefaultEngineStartGrace));
  bool engine_up = Once(ctx);
  auto next_pass = Clock::now() + (engine_up ? pass_every : engine_retry);
  auto next_report = Clock::now() + report_every;
  while (!ctx.done()) {
    auto due = std::min(next_pass, next_report);
    if (!ctx.sleep(due - Clock::now())) return;
    // On a tie the pass goes first, as it ends with a report of its own.
    if (next_pass <= next_report) {
      if (Once(ctx)) {
        advance(next_pass, pass_every);
      } else {
        // Counted from now and not from the missed tick, so a slow failure is still followed by a
        // full pause.
        next_pass = Clock::now() + engine_retry;
      }
    } else {
      report(ctx);
      advance(next_report, report_every);
    }
  }
}

bool Syncer::Once(const Context& ctx) {
  auto desired = Cloud->Desired(ctx);
  if (!desired) {
    logf(Log, "camera sync: {}", desired.error());
    // True although nothing was done: the engine wasn't asked, so the quick engine retry would be
    // wrong here.
    return true;
  }
  auto locals = Engine->List(ctx);
  if (!locals) {
    engineDown("camera sync", locals.error());
    return false;
  }
  engine_answered_ = true;
  // Points into locals, which must stay unchanged while this map is in use.
  std::map<std::string, const Local*> present;
  for (const auto& l : *locals) present.emplace(l.ID, &l);

  std::set<std::string> known;
  for (const auto& d : *desired) {
    const std::string& id = d.CameraID;
    // Deleted and disabled cameras count as known too; otherwise one removed in this pass, still
    // in locals, would be offered for adoption below.
    known.insert(id);
    const bool in_engine = present.contains(id);
    if (d.Deleted || !d.Enabled) {
      if (!in_engine) {
        applied.erase(id);
      } else if (auto r = Engine->Remove(ctx, id); !r) {
        // The applied revision stays, and the camera is still in the engine's next list, so the
        // next pass tries again.
        logf(Log, "camera {}: remove failed: {}", id, r.error());
      } else {
        logf(Log, "camera {} removed (head office)", id);
        applied.erase(id);
      }
    } else if (in_engine) {
      auto it = applied.find(id);
      // The map starts empty with the program, so a camera already in the engine at revision 7 is
      // compared with 0 and updated once; the next pass finds 7 and skips it.
      int64_t have = it == applied.end() ? 0 : it->second;
      if (have == d.Revision) continue;
      if (auto r = Engine->Update(ctx, id, toLocal(d)); !r) {
        logf(Log, "camera {}: update failed: {}", id, r.error());
      } else {
        // Stored only after success, so a failed update is repeated in the next pass.
        applied[id] = d.Revision;
        logf(Log, "camera {} updated to revision {}", id, d.Revision);
      }
    } else if (auto r = Engine->Add(ctx, toLocal(d)); !r) {
      logf(Log, "camera {}: add failed: {}", id, r.error());
    } else {
      applied[id] = d.Revision;
      logf(Log, "camera {} added from head office", id);
    }
  }

  std::vector<Desired> adopt;
  for (const auto& l : *locals) {
    if (known.contains(l.ID)) continue;
    adopt.push_back(Desired{.ID = "",
                            .CameraID = l.ID,
                            .Label = orElse(l.Label, l.ID),
                            .Host = l.Host,
                            .Port = l.Port,
                            .Path = l.Path,
                            .Username = l.Username,
                            .Password = l.Password,
                            .MaxWidth = l.MaxWidth,
                            .Tuning = l.Tuning,
                            .Enabled = true,
                            .Revision = 0,
                            .Deleted = false});
  }
  // Lists the engine's cameras afresh, so the report already shows the changes made above.
  reportWith(ctx, adopt);
  runChecks(ctx, *desired);
  // Failures of single cameras don't count as an engine that is down; they wait for the next
  // regular pass.
  return true;
}

void Syncer::report(const Context& ctx) { reportWith(ctx, {}); }

void Syncer::engineDown(std::string_view what, const Error& err) {
  // With the default grace of 90 s, a failure after 30 s is silent if the engine has never
  // answered, and one after 95 s is logged. Once it has answered, every failure is logged.
  if (!engine_answered_ && Clock::now() < quiet_until_) return;
  logf(Log, "{}: engine unavailable: {}", what, err);
}

void Syncer::reportWith(const Context& ctx, const std::vector<Desired>& adopt) {
  // An unclaimed or standalone PC has no one to report to: no pictures are taken at all.
  if (!Cloud->Claimed()) return;
  auto locals = Engine->List(ctx);
  if (!locals) {
    engineDown("camera report", locals.error());
    return;
  }
  engine_answered_ = true;
  Report rep;
  for (const auto& l : *locals) {
    State st{.CameraID = l.ID, .Connected = l.Connected};
    if (l.Connected) {
      // A camera whose picture can't be had right now is reported without one.
      if (auto pic = Engine->Snapshot(ctx, l.ID); pic && !pic->empty()) {
        if (auto key = Cloud->PutSnapshot(ctx, l.ID, *pic); !key) {
          logf(Log, "camera {}: snapshot upload failed: {}", l.ID, key.error());
        } else {
          st.SnapshotKey = *key;
        }
      }
    }
    rep.States.push_back(std::move(st));
  }
  if (rep.States.empty() && adopt.empty()) return;
  rep.Adopt = adopt;
  // A failed report isn't kept. The next one collects the states anew, but adoptions are offered
  // again only by the next full pass, since report() passes none.
  if (auto r = Cloud->Report(ctx, rep); !r) logf(Log, "camera report: {}", r.error());
}

void Syncer::runChecks(const Context& ctx, const std::vector<Desired>& desired) {
  // The checker borrows plain pointers and lives only for this call, while the Syncer keeps the
  // clients alive.
  Checker{.Engine = Engine.get(), .Prober = Prober.get(), .Cloud = Cloud.get(), .Checks = Checks.get(), .Log = Log}
      .runChecks(ctx, desired);
}

}  // namespace corvane::cameras
