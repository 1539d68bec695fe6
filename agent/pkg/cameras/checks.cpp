/*
 * Answers camera check jobs one after another and turns each outcome, failures included, into a
 * CheckResult to send back. runChecks fetches the jobs, runOne looks the camera up in the engine's
 * list and completes its password, and then either a connection test or a walk-past check runs.
 * Trouble with the engine or the camera ends up in the result's headline, where shop staff can
 * read it. Trouble with fetching jobs, submitting results or uploading a picture is only logged.
 * Nothing is kept between jobs, so the engine's list is fetched anew for each one.
 */
#include "agent/pkg/cameras/checks.hpp"

#include <algorithm>

#include "agent/pkg/core/text.hpp"

namespace corvane::cameras {

namespace {

struct AdviceRule {
  // Compared with a lowered copy of the error, so a phrase with a capital letter would never
  // match.
  std::vector<std::string_view> any_of;  // lower case
  std::vector<std::string> advice;
};

// The order of the rules decides, because adviceFor stops at the first match. "no frame within 5
// s; could not open" gets the stream advice, as that rule stands before the one for "no frame".
// The table is built once, on first use.
const std::vector<AdviceRule>& adviceRules() {
  static const std::vector<AdviceRule> rules = {
      {{"refused"},
       {"Something answered at that address but refused the connection.",
        "The port is usually 554 for an RTSP camera. Check the port first."}},
      {{"unreachable", "timed out", "no route"},
       {"Nothing answered at that address from the shop's PC.",
        "Check the camera is powered on and plugged into the same network as the PC.",
        "Confirm the address in the camera's own app or on its label."}},
      {{"could not open"},
       {"The address is reachable but the stream would not open.",
        "This is usually the stream path or the camera's username and password.",
        "Pick your camera's make above to fill in the usual path for it."}},
      {{"no frame"},
       {"The camera accepted the connection but sent no picture.",
        "Some cameras only allow one viewer at a time — close any app watching it."}},
  };
  return rules;
}

}  // namespace

std::vector<std::string> adviceFor(std::string_view error) {
  const std::string lower = to_lower(error);
  for (const auto& rule : adviceRules()) {
    if (std::ranges::any_of(rule.any_of, [&](std::string_view s) { return lower.find(s) != std::string::npos; })) {
      return rule.advice;
    }
  }
  // Reached by an empty error too, so a failed connection never goes without advice.
  return {"Check the address, port, stream path, username and password."};
}

void Checker::runChecks(const Context& ctx, const std::vector<Desired>& desired) const {
  // Engine is not tested here, but runOne uses it for every job, so it must be set whenever these
  // two are.
  if (!Checks || !Prober) return;
  auto jobs = Checks->Pending(ctx);
  if (!jobs) {
    logf(Log, "camera checks: {}", jobs.error());
    return;
  }
  for (const auto& job : *jobs) {
    // A result that cannot be delivered is logged and dropped, and the loop goes on, so one
    // failure does not hold up the other cameras.
    if (auto sent = Checks->Submit(ctx, runOne(ctx, job, desired)); !sent) {
      logf(Log, "camera {}: could not report the check: {}", job.CameraID, sent.error());
    }
  }
}

CheckResult Checker::runOne(const Context& ctx, const Job& job, const std::vector<Desired>& desired) const {
  auto locals = Engine->List(ctx);
  // Verdict stays empty here and for an unknown camera, since no check was run.
  if (!locals) {
    return CheckResult{.CameraID = job.CameraID,
                       .Headline = "the recognition software on this PC is not responding",
                       .Advice = {"Open Corvane on the shop's PC and make sure it is started."}};
  }
  auto found = std::ranges::find(*locals, job.CameraID, &Local::ID);
  if (found == locals->end()) {
    return CheckResult{.CameraID = job.CameraID,
                       .Headline = "this PC has not set up that camera yet",
                       .Advice = {"It is applied within a couple of minutes of being added. Try again shortly."}};
  }
  Local local = *found;
  // The engine does not list passwords; head office's list does.
  if (local.Password.empty()) {
    // Reached only when the engine gave no password, so one it did list wins. A camera missing
    // from `desired` is tested with an empty password.
    if (auto d = std::ranges::find(desired, job.CameraID, &Desired::CameraID); d != desired.end()) {
      local.Password = d->Password;
    }
  }
  // Any kind other than placement, an empty one included, runs the connection check.
  return job.Kind == contract::headoffice::kPlacement ? runPlacement(ctx, job, local) : runConnection(ctx, job, local);
}

CheckResult Checker::runConnection(const Context& ctx, const Job& job, const Local& local) const {
  CheckResult r{.CameraID = job.CameraID};
  auto test = Prober->Test(ctx, local);
  // Two failures are kept apart: here the engine could not carry out the test, so there is no
  // verdict or advice. Further down the test ran and the camera did not answer, which gives
  // "unreachable".
  if (!test) {
    r.Headline = "could not test the camera: " + test.error().text();
    return r;
  }
  if (!test->OK) {
    r.Verdict = "unreachable";
    r.Headline = test->Error;
    r.Advice = adviceFor(test->Error);
    return r;
  }
  r.OK = true;
  r.Verdict = "reachable";
  r.Headline = fmt::format("connected — {}×{}", test->Width, test->Height);
  r.Detail = json::Json{{"width", test->Width}, {"height", test->Height}};
  r.Advice = {"Check the picture below is the view you expect.",
              "Then run a walk-past check to prove faces here can actually be recognised."};
  std::string picture;
  // The picture is an extra. If it is absent, does not decode or cannot be uploaded, the result
  // stays OK and just lacks an ImageKey.
  if (!test->Snapshot.empty() && base64_decode(test->Snapshot, picture) && Cloud) {
    if (auto key = Cloud->UploadSnapshot(ctx, picture); !key) {
      logf(Log, "camera {}: check snapshot upload failed: {}", job.CameraID, key.error());
    } else {
      r.ImageKey = *key;
    }
  }
  return r;
}

CheckResult Checker::runPlacement(const Context& ctx, const Job& job, const Local& local) const {
  CheckResult r{.CameraID = job.CameraID};
  // Zero and negative lengths become 25 seconds. 86400 is cut to 300 and marked as capped, while
  // exactly 300 passes without a note.
  int64_t seconds = job.Seconds < 1 ? kDefaultPlacementSeconds : job.Seconds;
  const bool capped = seconds > kMaxPlacementSeconds;
  if (capped) seconds = kMaxPlacementSeconds;
  // Must run after the headline is final, because the engine's headline is assigned and would
  // overwrite the note. Both returns below go through it, so a failed check also says that it was
  // shortened.
  auto note = [&](CheckResult& res) {
    if (capped) {
      res.Headline += fmt::format("{}(shortened to {} seconds, the longest a walk-past check may run)",
                                  res.Headline.empty() ? "" : " ", kMaxPlacementSeconds);
    }
    return res;
  };

  // The wait is the check's length plus the slack, so 25 seconds allow 55. The engine is given the
  // capped length, not the one asked for.
  auto answer = Prober->Placement(ctx.with_timeout(std::chrono::seconds(seconds) + kPlacementSlack), local.ID, seconds);
  if (!answer) {
    r.Headline = "the walk-past check could not be run: " + answer.error().text();
    return note(r);
  }
  const json::Json& a = *answer;
  r.Detail = a;
  // Each field is read only if it has the expected type, so a malformed one is skipped without
  // losing the others. Detail has already kept the whole answer as it came.
  if (a.is_object()) {
    if (auto v = a.find("verdict"); v != a.end() && v->is_string()) r.Verdict = v->get<std::string>();
    if (auto h = a.find("headline"); h != a.end() && h->is_string()) r.Headline = h->get<std::string>();
    if (auto adv = a.find("advice"); adv != a.end() && adv->is_array()) {
      for (const auto& line : *adv) {
        if (line.is_string()) r.Advice.push_back(line.get<std::string>());
      }
    }
  }
  // Only this exact word passes; a missing verdict leaves Verdict empty and OK false.
  r.OK = r.Verdict == "good";
  return note(r);
}

}  // namespace corvane::cameras
