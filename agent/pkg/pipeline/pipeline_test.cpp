/*
 * Tests the event webhook over real loopback HTTP, and the rule that decides whether a build gets
 * a bridge. Events are posted to the webhook, pass to the bridge set as its target and end in a
 * spool in a temporary folder, where topics and counts are read back. Builds are only constructed
 * here, with neither cameras nor delivery started, so no broker or camera has to be present.
 */
#include <gtest/gtest.h>

#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/pipeline/pipeline.hpp"
#include "agent/pkg/spool/spool.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::pipeline {
namespace {

// A failed exchange is recorded as a test failure and gives a default Response, so a caller can
// compare the status without checking for an error first.
net::Response post(const std::string& url, const std::string& body, const std::string& type = "application/json") {
  net::HttpClient http;
  net::Request req{.method = "POST", .url = url, .headers = {{"Content-Type", type}}, .body = body};
  auto res = http.send(Context::background().with_timeout(std::chrono::seconds(10)), req);
  EXPECT_TRUE(res) << (res ? "" : res.error().text());
  return res ? *res : net::Response{};
}

// std::to_string prints a double with six decimals, so visit(1, 100) carries a ts of 100.000000,
// still a valid JSON number.
std::string visit(int identity, double ts) {
  return R"({"type":"person.new","camera_id":"door","ts":)" + std::to_string(ts) + R"(,"data":{"identity_id":)" +
         std::to_string(identity) + "}}";
}

config::Config claimedAs(const std::string& client) {
  config::Config c = config::Defaults();
  c.ClientID = client;
  c.SiteID = "s1";
  return c;
}

TEST(Webhook, OneAddressFeedsWhicheverBridgeIsCurrent) {
  testutil::TempDir tmp;
  auto opened = spool::Spool::Open(tmp.file("spool"), 100);
  ASSERT_TRUE(opened);
  spool::Spool& queue = **opened;
  Shared shared{.Spool = &queue};

  Webhook hook;
  ASSERT_TRUE(hook.Listen());
  const std::string url = hook.URL();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  // The key is the text after the last slash of the URL.
  EXPECT_EQ(hook.Shown().find(url.substr(url.rfind('/') + 1)), std::string::npos) << "the key is masked";

  // No target yet (standalone): answered, nothing recorded.
  EXPECT_EQ(post(url, visit(1, 100)).status, 204);
  EXPECT_EQ(queue.Len(), 0u);

  Build first(Context::background(), claimedAs("acme"), shared);
  hook.SetTarget(first.Bridge());
  EXPECT_EQ(post(url, visit(1, 101)).status, 204);

  // A rebuild swaps the target; the engine keeps the URL it was started with.
  Build second(Context::background(), claimedAs("other"), shared);
  hook.SetTarget(second.Bridge());
  ASSERT_TRUE(hook.Listen());
  EXPECT_EQ(hook.URL(), url);
  EXPECT_EQ(post(url, visit(2, 102)).status, 204);

  auto entries = queue.Peek(10);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  // Both builds write to one spool, so the topic tells which bridge recorded an entry. Three
  // visits were posted but two are here: the one sent before a target was set left nothing.
  EXPECT_EQ((*entries)[0].Topic, "cv/acme.s1/visit");
  EXPECT_EQ((*entries)[1].Topic, "cv/other.s1/visit");
  EXPECT_EQ(first.Bridge()->Accepted(), 1u);
  EXPECT_EQ(second.Bridge()->Accepted(), 1u);
}

// No target is set, so these refusals don't depend on a bridge being there.
TEST(Webhook, RefusesWhatTheBridgeRefuses) {
  Webhook hook;
  ASSERT_TRUE(hook.Listen());
  const std::string url = hook.URL();
  const std::string base = url.substr(0, url.find("/events/"));
  struct Case {
    std::string url, body, type;
    int status;
  } cases[] = {
      {base + "/events/wrongkey", visit(1, 1), "application/json", 404},
      {base + "/events", visit(1, 1), "application/json", 404},
      {url, visit(1, 1), "text/plain", 415},
      {url, "{not json", "application/json", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.url, c.body, c.type).status, c.status) << c.url << " " << c.type;
  net::HttpClient http;
  auto got = http.send(Context::background(), net::Request{.method = "GET", .url = url});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 405);
}

TEST(Build, StandaloneAndSpoollessBuildsHaveNoBridge) {
  testutil::TempDir tmp;
  auto opened = spool::Spool::Open(tmp.file("spool"), 100);
  ASSERT_TRUE(opened);
  config::Config standalone = config::Defaults();
  standalone.Standalone = true;
  EXPECT_EQ(Build(Context::background(), standalone, Shared{.Spool = opened->get()}).Bridge(), nullptr);
  EXPECT_EQ(Build(Context::background(), config::Defaults(), Shared{}).Bridge(), nullptr);
  // Claimed and standalone at once: claimed wins.
  config::Config both = claimedAs("acme");
  // Nothing has to listen here, since constructing a Build doesn't start delivery.
  both.BrokerURL = "mqtt://127.0.0.1:1";
  both.Standalone = true;
  EXPECT_NE(Build(Context::background(), both, Shared{.Spool = opened->get()}).Bridge(), nullptr);
}

}  // namespace
}  // namespace corvane::pipeline
