/*
 * Checks head office's user records by decoding JSON into them and writing them back, then the
 * route builders by comparing whole escaped paths. The records go through json::decode, which
 * reports failure in its result, so success is asserted before most values are read.
 */
#include <gtest/gtest.h>

#include "agent/pkg/contract/headoffice_user.hpp"

namespace corvane::contract::headoffice {
namespace {

TEST(HeadOfficeUser, RecordsKeepTheirKeysOnTheWayToThePage) {
  // What head office sends is handed on under the same keys; unknown keys are dropped.
  const char* camera =
      R"({"id":"h1","camera_id":"door","label":"Door","site":"Demo Shop","site_slug":"demo-shop",)"
      R"("enabled":true,"connected":null,"last_seen_at":"","state":"waiting","state_note":"n",)"
      R"("snapshot":{"url":"/x.jpg","expires_in":300,"available":true,"reason":"","auth":true},)"
      R"("snapshot_at":"2024-05-01T10:00:00Z","extra":1})";
  auto c = json::decode<RemoteCamera>(camera);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE(c->Connected.has_value());
  auto back = json::Json::parse(camera);
  back.erase("extra");
  EXPECT_EQ(json::Json(*c), back);
  // Three states must stay apart: null decodes to an empty optional, while a known false has to
  // come out as false and not as null.
  c->Connected = false;
  EXPECT_EQ(json::Json(*c)["connected"], false);

  FootfallReport f{.Bucket = "day", .Points = {{.Bucket = "2024-05-01", .Visitors = 3, .New = 1, .Returning = 2}}};
  auto fj = json::Json(f);
  EXPECT_FALSE(fj.contains("worst_site")) << "left out when empty";
  EXPECT_EQ(json::decode<FootfallReport>(fj.dump())->Points.at(0).Returning, 2);
  EXPECT_FALSE(json::Json(AssistantAnswer{.Text = "hi"}).contains("used"));

  // Most of the user's keys are missing here and the session still decodes; client_name lands in
  // Client and goes out as client_name again.
  auto s = json::decode<Session>(R"({"access_token":"a","refresh_token":"r","user":{"email":"e","client_name":"Acme"}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->User.Client, "Acme");
  EXPECT_EQ(json::Json(*s)["user"]["client_name"], "Acme");

  // Wrong types are refused, not guessed at.
  for (const char* bad : {R"({"visit_count":"3"})", R"({"has_profile":1})"}) {
    EXPECT_FALSE(json::decode<Customer>(bad)) << bad;
  }
  EXPECT_FALSE(json::decode<RemoteCamera>(R"({"connected":"yes"})"));
  EXPECT_FALSE(json::decode<Arrival>(R"({"image":"/x.jpg"})"));
}

TEST(HeadOfficeUser, RoutesEscapeWhatTheyCarry) {
  EXPECT_EQ(VisitorHistoryPath("a/b", 100), "/api/visitors/a%2Fb/history?limit=100");
  // Query values follow form rules, so the space becomes '+' and '&' becomes %26; a literal '+',
  // as in the +01:00 below, must therefore become %2B.
  EXPECT_EQ(CustomersPath("a&b c", 100), "/api/visitors?q=a%26b+c&limit=100");
  EXPECT_EQ(FootfallPath("2024-05-01T00:00:00+01:00", "2024-05-02", "hour"),
            "/api/reports/footfall?from=2024-05-01T00%3A00%3A00%2B01%3A00&to=2024-05-02&bucket=hour");
  EXPECT_EQ(CameraLivePath("../x"), "/api/cameras/..%2Fx/live");
  // Items is left unset, yet the request still carries an empty array, and the fixed source sits
  // between items and notes.
  json::Ordered p = Purchase{.VisitorID = "v1", .Amount = 12.5, .Notes = "n"};
  EXPECT_EQ(json::dump(p), R"({"visitor_id":"v1","amount":12.5,"items":[],"source":"manual","notes":"n"})");
}

}  // namespace
}  // namespace corvane::contract::headoffice
