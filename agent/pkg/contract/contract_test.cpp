/*
 * Pins the exact texts exchanged with the engine and head office: routes, a broker topic and JSON
 * bodies. Records are written through json::Ordered, so the key order in the expected strings is
 * part of the check. Reading goes through json::decode, whose result holds either the record or an
 * error. The cases also fix which fields are left out when empty and which are written regardless.
 */
#include <gtest/gtest.h>

#include "agent/pkg/contract/engine.hpp"
#include "agent/pkg/contract/headoffice.hpp"

namespace corvane::contract {
namespace {

// A space, slash or question mark in an identifier becomes %20, %2F or %3F, so it can neither add
// a path segment nor start a query. In "../checks" only the slash changes, which is enough to keep
// the whole text one segment.
TEST(Contract, RoutesEscapeIdentifiersAsOneSegment) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {engine::Camera("front door"), "/api/cameras/front%20door"},
      {engine::Camera("a/b"), "/api/cameras/a%2Fb"},
      {engine::Commission("c1"), "/api/cameras/c1/commission"},
      {engine::Frame("c?1"), "/api/cameras/c%3F1/frame.jpg"},
      {engine::Stream("c1"), "/api/cameras/c1/stream.mjpeg"},
      {engine::Embedding(42), "/api/identities/42/embedding"},
      {engine::Events(50), "/api/events?limit=50"},
      {engine::Identities(20), "/api/identities?limit=20"},
      {engine::Sightings(5), "/api/sightings?limit=5"},
      {headoffice::CameraSnapshot("cam/1"), "/api/agent/cameras/cam%2F1/snapshot"},
      {headoffice::CameraLivePush("../checks"), "/api/agent/cameras/..%2Fchecks/live"},
      {headoffice::TopicRoot("acme", "shop1") + std::string(headoffice::kVisitSuffix), "cv/acme.shop1/visit"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_TRUE(std::string(headoffice::DefaultBase()).starts_with("https://"));
  // Routes begin with a slash, so a base that ended in one would give a double slash when they are
  // joined.
  EXPECT_FALSE(std::string(headoffice::DefaultBase()).ends_with("/"));
}

TEST(Contract, EngineRecordsLeaveOutEmptyFields) {
  // The identifier and the connected flag are written even at their defaults; the other fields
  // vanish.
  engine::Local bare{.ID = "c1"};
  EXPECT_EQ(json::dump(json::Ordered(bare)), R"({"id":"c1","connected":false})");
  engine::Local full{.ID = "c1", .Label = "Door", .Host = "10.0.0.5", .Port = 554, .Path = "/s", .Username = "u",
                     .Password = "p&q", .MaxWidth = 1280, .Tuning = {{"gate", 0.5}}, .Connected = true};
  std::string text = json::dump(json::Ordered(full));
  EXPECT_EQ(text,
            R"({"id":"c1","label":"Door","host":"10.0.0.5","port":554,"path":"/s","username":"u","password":"p\u0026q",)"
            R"("max_width":1280,"tuning":{"gate":0.5},"connected":true})");
  EXPECT_EQ(json::decode<engine::Local>(text).value(), full);

  // An unknown key is ignored, and the absent width, height and snapshot stay at their defaults,
  // so they are left out again on writing.
  auto t = json::decode<engine::TestResult>(R"({"ok":false,"error":"timed out","extra":1})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Error, "timed out");
  EXPECT_EQ(json::dump(json::Ordered(*t)), R"({"ok":false,"error":"timed out"})");

  auto ev = json::decode<engine::Event>(R"({"type":"person.new","camera_id":"c1","ts":1765798069.25,"data":{"identity":7}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, engine::kPersonNew);
  EXPECT_DOUBLE_EQ(ev->TS, 1765798069.25);
  EXPECT_EQ(ev->Data["identity"], 7);

  // In turn: text for a number, a fraction for an integer, an array for an object, a root that
  // isn't an object, and text cut short. Each must fail the whole decode and not quietly leave a
  // default.
  for (const char* bad : {R"({"port":"554"})", R"({"port":1.5})", R"({"tuning":[1]})", R"([1])", "{"}) {
    EXPECT_FALSE(json::decode<engine::Local>(bad)) << bad;
  }
}

TEST(Contract, HeadOfficeRecords) {
  auto b = json::decode<headoffice::Bootstrap>(
      R"({"client_slug":"acme","site_slug":"shop1","site_name":"Shop","mqtt_url":"tls://b:8883",)"
      R"("mqtt_username":"u","mqtt_password":"p","agent_token":"t","models":[]})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->SiteSlug, "shop1");
  EXPECT_EQ(b->CACert, "");
  EXPECT_TRUE(b->Models.empty());

  // Most keys are missing here and the decode still succeeds, so a bootstrap with missing fields
  // is not reported as an error.
  auto full = json::decode<headoffice::Bootstrap>(
      R"({"site_slug":"shop1","site_id":"site-7","extra":1,)"
      R"("models":[{"name":"face","url":"https://m/face.onnx","sha256":"ab12","bytes":1048576}]})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->SiteID, "site-7");
  EXPECT_EQ(full->Models, (std::vector<headoffice::Model>{{"face", "https://m/face.onnx", "ab12", 1048576}}));
  // One bad field in one model fails the entire bootstrap.
  EXPECT_FALSE(json::decode<headoffice::Bootstrap>(R"({"models":[{"bytes":"big"}]})"));

  // Unlike the engine's record, this one writes blanks, zeros and false too.
  headoffice::Desired d{.ID = "h1", .CameraID = "c1", .Tuning = json::Json::object()};
  EXPECT_EQ(json::dump(json::Ordered(d)),
            R"({"id":"h1","camera_id":"c1","label":"","host":"","port":0,"path":"","username":"","password":"",)"
            R"("max_width":0,"tuning":{},"enabled":false,"revision":0,"deleted":false})");

  headoffice::Report empty;
  EXPECT_EQ(json::dump(json::Ordered(empty)), "{}");
  // The first state has no snapshot key, so that key is left out for it alone; the empty adopt
  // list disappears as well.
  headoffice::Report r{.States = {{"c1", true, ""}, {"c2", false, "k"}}, .Adopt = {}};
  EXPECT_EQ(json::dump(json::Ordered(r)),
            R"({"state":[{"camera_id":"c1","connected":true},{"camera_id":"c2","connected":false,"snapshot_key":"k"}]})");

  auto job = json::decode<headoffice::Job>(R"({"camera_id":"c1","kind":"placement","seconds":20})");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Kind, headoffice::kPlacement);

  // Headline, detail and image key are empty and therefore absent from the text.
  headoffice::Result res{.CameraID = "c1", .OK = true, .Verdict = "good", .Advice = {"a"}};
  EXPECT_EQ(json::dump(json::Ordered(res)), R"({"camera_id":"c1","ok":true,"verdict":"good","advice":["a"]})");
}

}  // namespace
}  // namespace corvane::contract
