// The page's operations: one table from the name the page calls to a handler that reads the
// page's positional JSON arguments and returns the JSON the page receives.

#include <algorithm>

#include "agent/pkg/contract/headoffice_user.hpp"
#include "agent/pkg/doctor/doctor.hpp"
#include "desktop/app/app.hpp"
#include "desktop/app/app_impl.hpp"

namespace corvane::desktop {

using namespace std::chrono_literals;
using json::Json;

namespace {

// Fills the table that maps operation names to handlers, each taking a context and the page's
// argument list. Arguments are looked up through argAt, so an absent or null one, or a list that
// is no array, becomes an empty default, while a value of the wrong kind returns an error before
// the handler calls out. Handlers then forward to the App, the engine client or the head-office
// client and turn the outcome into JSON or hand the error on. The handlers hold references to the
// App and both clients, so those must outlive the table.
const Json* argAt(const Json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return nullptr;
  return &args[i];
}

// A missing argument gives empty text, so a handler cannot tell "not sent" from "". Errors count
// from 1: index 0 is reported as "argument 1".
Result<std::string> text(const Json& args, size_t i) {
  const Json* v = argAt(args, i);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return failf("argument {}: want text", i + 1);
  return v->get<std::string>();
}

// A missing argument gives 0.0, the same as a zero the page sent. Numeric text such as "5" is
// refused, not converted.
Result<double> number(const Json& args, size_t i) {
  const Json* v = argAt(args, i);
  if (v == nullptr) return 0.0;
  if (!v->is_number()) return failf("argument {}: want a number", i + 1);
  return v->get<double>();
}

Result<int64_t> integer(const Json& args, size_t i) {
  auto n = number(args, i);
  if (!n) return fail(n.error());
  // The cast drops the fraction: 2.9 becomes 2 and 0.5 becomes 0, which the handlers testing
  // `limit > 0` then treat as no limit given.
  return static_cast<int64_t>(*n);
}

// Checks only that the value is an object; its fields go on unchecked. The result is a copy,
// independent of the argument list.
Result<Json> object(const Json& args, size_t i) {
  const Json* v = argAt(args, i);
  if (v == nullptr) return Json::object();
  if (!v->is_object()) return failf("argument {}: want an object", i + 1);
  return *v;
}

template <class T>
Result<T> record(const Json& args, size_t i) {
  auto o = object(args, i);
  if (!o) return fail(o.error());
  // get<T> reports a field that does not fit by throwing. Catching it here turns a badly shaped
  // record into an ordinary error that names the argument.
  try {
    return o->get<T>();
  } catch (const Json::exception& e) {
    return failf("argument {}: {}", i + 1, json::exception_text(e));
  }
}

// A record written in field order reaches the page as the same object.
Json page(const json::Ordered& o) { return Json(o); }

// For client calls that return a value: T needs a JSON conversion, and an error goes through with
// no JSON built.
template <class T>
Result<Json> pass(Result<T> r) {
  if (!r) return fail(r.error());
  return Json(*r);
}

// For calls with nothing to return: success reaches the page as null, so only the error path tells
// it that something went wrong.
Result<Json> done(Result<void> r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

// Declares two names, the result as var_r and the value as var, and returns from the enclosing
// function on error. It expands to several statements, so it cannot be the body of an if without
// braces, and it fits only functions whose return type accepts fail(). The last line has no
// semicolon because the use supplies it.
#define CORVANE_ARG(var, expr)     \
  auto var##_r = (expr);           \
  if (!var##_r) return fail(var##_r.error()); \
  auto var = std::move(*var##_r)

Json remoteCamera(const cloud::RemoteCamera& c) {
  Json snapshot;
  // The conversion is called by its full name, so the snapshot takes the head-office contract's
  // form.
  contract::headoffice::to_json(snapshot, c.Snapshot);
  // Connected is optional, and an unset one is sent as null, which keeps "not known" apart from
  // false. The "remote" flag marks entries that came from head office and not from the local
  // engine.
  return Json{{"id", c.ID},
              {"camera_id", c.CameraID},
              {"label", c.Label},
              {"site", c.Site},
              {"enabled", c.Enabled},
              {"connected", c.Connected ? Json(*c.Connected) : Json(nullptr)},
              {"last_seen_at", c.LastSeenAt},
              {"state", c.State},
              {"state_note", c.StateNote},
              {"snapshot", snapshot},
              {"snapshot_at", c.SnapshotAt},
              {"remote", true}};
}

}  // namespace

// Asks the local engine first and falls back to head office's list only when that fails and a user
// is signed in. Both calls share one 15 s limit: if the engine takes 6 s to fail, head office has
// 9 s left.
Result<Json> App::Cameras(const Context& ctx) {
  Impl& s = *impl_;
  Context limit = ctx.with_timeout(15s);
  auto local = s.local->Cameras(limit);
  if (local) return local;
  if (!s.cloud->LoggedIn()) return local;
  auto remote = s.cloud->RemoteCameras(limit);
  // When head office fails too, the page gets the engine's error, since that is the call it asked
  // for.
  if (!remote) return local;
  Json out = Json::array();
  for (const auto& c : *remote) out.push_back(remoteCamera(c));
  return out;
}

void App::buildOps() {
  Impl& s = *impl_;
  // These are references, so capturing them by reference binds the handlers to the client objects
  // themselves, not to locals of this function. The handlers therefore stay usable after buildOps
  // returns.
  local::Client& eng = *s.local;
  cloud::Client& ho = *s.cloud;
  auto& t = ops_;

  t["PipelineStatus"] = [this](const Context&, const Json&) -> Result<Json> { return page(ToJSON(Pipeline())); };

  // Session, claim and standalone mode.
  t["Session"] = [this](const Context&, const Json&) -> Result<Json> { return page(ToJSON(Session())); };
  t["Login"] = [this](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(email, text(args, 0));
    CORVANE_ARG(password, text(args, 1));
    auto r = Login(ctx, email, password);
    if (!r) return fail(r.error());
    return page(ToJSON(*r));
  };
  t["Logout"] = [this](const Context& ctx, const Json&) -> Result<Json> { return page(ToJSON(Logout(ctx))); };
  t["Claim"] = [this](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(code, text(args, 0));
    auto r = Claim(ctx, code);
    if (!r) return fail(r.error());
    return page(ToJSON(*r));
  };
  t["RunStandalone"] = [this](const Context&, const Json&) -> Result<Json> {
    auto r = RunStandalone();
    if (!r) return fail(r.error());
    return page(ToJSON(*r));
  };

  // Engine and cameras.
  t["EngineStatus"] = [this](const Context& ctx, const Json&) -> Result<Json> { return page(ToJSON(Status(ctx))); };
  t["StartEngine"] = [this](const Context& ctx, const Json&) -> Result<Json> { return page(ToJSON(StartEngine(ctx))); };
  t["StopEngine"] = [this](const Context& ctx, const Json&) -> Result<Json> { return page(ToJSON(StopEngine(ctx))); };
  t["Cameras"] = [this](const Context& ctx, const Json&) -> Result<Json> { return Cameras(ctx); };
  t["DiscoverCameras"] = [&eng](const Context& ctx, const Json&) -> Result<Json> {
    return eng.DiscoverCameras(ctx.with_timeout(30s));
  };
  t["TestCamera"] = [&eng](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(camera, object(args, 0));
    return eng.TestCamera(ctx.with_timeout(60s), camera);
  };
  t["SaveCamera"] = [&eng](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(id, text(args, 0));
    CORVANE_ARG(camera, object(args, 1));
    Context limit = ctx.with_timeout(60s);
    // An empty or missing id means a new camera; otherwise the camera with that id is updated.
    // Either way the call runs under the same 60 s limit.
    return id.empty() ? eng.AddCamera(limit, camera) : eng.UpdateCamera(limit, id, camera);
  };
  t["DeleteCamera"] = [&eng](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(id, text(args, 0));
    return done(eng.DeleteCamera(ctx.with_timeout(20s), id));
  };
  t["StartPlacementCheck"] = [&eng](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(id, text(args, 0));
    CORVANE_ARG(seconds, number(args, 1));
    return eng.StartPlacementCheck(ctx.with_timeout(15s), id, seconds);
  };
  t["PlacementResult"] = [&eng](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(id, text(args, 0));
    return eng.PlacementResult(ctx.with_timeout(15s), id);
  };

  // Live view.
  t["Live"] = [this](const Context& ctx, const Json&) -> Result<Json> {
    auto r = Live(ctx);
    if (!r) return fail(r.error());
    return page(ToJSON(*r));
  };
  t["LocalIdentities"] = [&eng](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(limit, integer(args, 0));
    // Zero, a negative number and a missing argument all ask for 50; 10 asks for 10.
    return eng.Identities(ctx.with_timeout(15s), limit > 0 ? limit : 50);
  };
  t["LocalSightings"] = [&eng](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(limit, integer(args, 0));
    return eng.Sightings(ctx.with_timeout(15s), limit > 0 ? limit : 50);
  };
  t["StreamURL"] = [this](const Context&, const Json& args) -> Result<Json> {
    CORVANE_ARG(id, text(args, 0));
    return Json(StreamURL(id));
  };
  t["RemoteStreamURL"] = [this](const Context&, const Json& args) -> Result<Json> {
    CORVANE_ARG(id, text(args, 0));
    return Json(RemoteStreamURL(id));
  };

  // The same checks as `corvane-agent doctor`, the worst first, with the report support asks for.
  t["CheckPC"] = [this](const Context& ctx, const Json&) -> Result<Json> {
    doctor::Options options = doctor::DefaultOptions();
    // Tells the checks whether this process hosts the pipeline itself, which is the case when it
    // is not attached to another.
    options.HostsPipeline = !Attached();
    doctor::Report r = doctor::Run(ctx.with_timeout(30s), options);
    json::Ordered out = r.JSON();
    json::Ordered worst = json::Ordered::array();
    for (const auto& c : r.Worst()) {
      worst.push_back(json::Ordered{{"name", c.Name}, {"verdict", std::string(doctor::to_string(c.Verdict))}, {"found", c.Found}, {"advice", c.Advice}});
    }
    // Sets "checks" to the list in Worst() order, replacing whatever r.JSON() put under that key.
    out["checks"] = std::move(worst);
    out["text"] = r.Text();
    return page(out);
  };

  // Head-office reports, passed through with a deadline each.
  t["Footfall"] = [&ho](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(from, text(args, 0));
    CORVANE_ARG(to, text(args, 1));
    CORVANE_ARG(bucket, text(args, 2));
    return pass(ho.Footfall(ctx.with_timeout(20s), from, to, bucket));
  };
  t["Sales"] = [&ho](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(from, text(args, 0));
    CORVANE_ARG(to, text(args, 1));
    return pass(ho.Sales(ctx.with_timeout(20s), from, to));
  };
  t["Customers"] = [&ho](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(query, text(args, 0));
    CORVANE_ARG(limit, integer(args, 1));
    return pass(ho.Customers(ctx.with_timeout(20s), query, limit > 0 ? limit : 100));
  };
  t["Sites"] = [&ho](const Context& ctx, const Json&) -> Result<Json> { return pass(ho.Sites(ctx.with_timeout(20s))); };
  t["Ask"] = [&ho](const Context& ctx, const Json& args) -> Result<Json> {
    // Read by hand because the helpers cover text, numbers and objects but not lists. A missing
    // list sends an empty conversation.
    const Json* v = argAt(args, 0);
    std::vector<cloud::AssistantTurn> turns;
    if (v != nullptr) {
      if (!v->is_array()) return failf("argument 1: want a list");
      try {
        turns = v->get<std::vector<cloud::AssistantTurn>>();
      } catch (const Json::exception& e) {
        return failf("argument 1: {}", json::exception_text(e));
      }
    }
    return pass(ho.Ask(ctx.with_timeout(90s), turns));
  };
  t["VisitorHistory"] = [&ho](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(id, text(args, 0));
    CORVANE_ARG(limit, integer(args, 1));
    return pass(ho.VisitorHistory(ctx.with_timeout(20s), id, limit > 0 ? limit : 100));
  };
  t["VisitorPhoto"] = [&ho](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(id, text(args, 0));
    return pass(ho.VisitorImage(ctx.with_timeout(20s), id));
  };
  t["ForgetCustomer"] = [&ho](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(id, text(args, 0));
    return done(ho.ForgetVisitor(ctx.with_timeout(60s), id));
  };
  t["SaveProfile"] = [&ho](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(profile, record<cloud::Profile>(args, 0));
    return done(ho.SaveProfile(ctx.with_timeout(20s), profile));
  };
  t["VisitorProfile"] = [&ho](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(id, text(args, 0));
    auto r = ho.VisitorProfile(ctx.with_timeout(20s), id);
    if (!r) {
      // A head office that keeps no readable profiles answers null: the page then warns before
      // a save replaces details it could not show.
      if (auto api = cloud::AsAPIError(r.error()); api && (api->Status == 404 || api->Status == 405)) {
        return Json(nullptr);
      }
    }
    // Successes and the remaining failures both arrive here, so a timeout or a refused sign-in
    // still reaches the page as an error and is not mistaken for the null above.
    return pass(std::move(r));
  };
  // Head office's latest arrivals: the page puts names to the engine's events with them.
  t["RecentArrivals"] = [&ho](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(limit, integer(args, 0));
    // Unlike the other limits this one also has a ceiling: 25 stays 25, 500 becomes 200, and 0 or
    // a missing argument becomes 40.
    return pass(ho.Arrivals(ctx.with_timeout(20s), limit > 0 ? std::min<int64_t>(limit, 200) : 40));
  };
  t["RecordPurchase"] = [&ho](const Context& ctx, const Json& args) -> Result<Json> {
    CORVANE_ARG(id, text(args, 0));
    CORVANE_ARG(amount, number(args, 1));
    std::vector<std::string> items;
    // A missing list means no items. One entry that is not text rejects the whole call, and
    // nothing is sent until the notes have been read as well, so a purchase is never recorded from
    // half-checked arguments.
    if (const Json* v = argAt(args, 2)) {
      if (!v->is_array()) return failf("argument 3: want a list");
      for (const auto& item : *v) {
        if (!item.is_string()) return failf("argument 3: want a list of texts");
        items.push_back(item.get<std::string>());
      }
    }
    CORVANE_ARG(notes, text(args, 3));
    return done(ho.RecordPurchase(ctx.with_timeout(20s), id, amount, items, notes));
  };
}

}  // namespace corvane::desktop
