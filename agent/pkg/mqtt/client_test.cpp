#include "agent/pkg/mqtt/client.hpp"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/log_lines.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;
using testutil::BrokerOptions;
using testutil::MosquittoBroker;
using testutil::Subscriber;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testutil::LogLines;

TEST(MqttTransport, PlainTcpOnlyToThisMachine) {
  struct Case {
    std::string url;
    std::optional<std::string> allow;
    std::string err;  // empty: accepted
  };
  const std::string refused =
      R"(mqtt: refusing plaintext connection to "broker.example" - use tls:// (set CORVANE_ALLOW_PLAINTEXT_MQTT=1 only for local testing))";
  std::vector<Case> cases = {
      {"tcp://broker.example:1883", std::nullopt, refused},
      {"mqtt://broker.example", std::nullopt, refused},
      {"TCP://broker.example:1883", std::nullopt, refused},
      {"tcp://127.0.0.1:1883", std::nullopt, ""},
      {"tcp://localhost:1883", std::nullopt, ""},
      {"mqtt://[::1]:1883", std::nullopt, ""},
      {"tcp://", std::nullopt, ""},
      {"tls://broker.example:8883", std::nullopt, ""},
      {"TLS://broker.example", std::nullopt, ""},
      {"ws://broker.example", std::nullopt, ""},
      {"tcp://broker.example:1883", "1", ""},
      {"mqtt://10.0.0.5", "1", ""},
      {"tcp://broker.example:1883", "true", refused},
      {"tcp://[::1:1883", std::nullopt, R"(mqtt: cannot parse broker url "tcp://[::1:1883": parse "tcp://[::1:1883": missing ']' in host)"},
      {"tcp://host:port", std::nullopt, R"(mqtt: cannot parse broker url "tcp://host:port": parse "tcp://host:port": invalid port ":port" after host)"},
      {"tcp://host:99999999999", std::nullopt,
       R"(mqtt: cannot parse broker url "tcp://host:99999999999": parse "tcp://host:99999999999": invalid port ":99999999999" after host)"},
      {"tcp://host:65536", std::nullopt, R"(mqtt: cannot parse broker url "tcp://host:65536": parse "tcp://host:65536": invalid port ":65536" after host)"},
      {"tcp://host:0", std::nullopt, R"(mqtt: cannot parse broker url "tcp://host:0": parse "tcp://host:0": invalid port ":0" after host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " allow=" + c.allow.value_or("unset"));
    testutil::ScopedEnv env("CORVANE_ALLOW_PLAINTEXT_MQTT", c.allow);
    auto r = checkTransport(c.url);
    EXPECT_EQ(error_text(r), c.err);
  }
}

TEST(MqttTransport, BrokerHostPort) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"tls://host", "host:8883"},          {"tcp://10.0.0.5", "10.0.0.5:1883"},
      {"tls://[fe80::1]", "[fe80::1]:8883"}, {"ssl://host:9999", "host:9999"},
      {"mqtt://[::1]:1884", "[::1]:1884"},   {"TLS://host", "host:1883"},
      {"tcp://user:pw@host", "host:1883"},   {"tcp://", ""},
      {"host:1883", ""},                     {"tcp://[::1", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(brokerHostPort(url), want) << url;
}

TEST(MqttClient, RefusedOptionsGiveNoClient) {
  testutil::TempDir tmp;
  testutil::write_text(tmp.file("key.pem"),
                       "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ3u4c9zv7T9r3zv7T9r3zv7T9r3zv7T9r3zv7T9r3zv\n-----END PRIVATE KEY-----\n");
  testutil::write_text(tmp.file("junk.pem"), "hello");
  struct Case {
    ClientOptions opts;
    std::string err;
  };
  std::vector<Case> cases = {
      {{.BrokerURL = ""}, "mqtt: no broker url"},
      {{.BrokerURL = "tcp://broker.example:1883"}, "mqtt: refusing plaintext connection to \"broker.example\""},
      {{.BrokerURL = "tls://127.0.0.1:1", .CAFile = tmp.file("missing.pem")},
       "mqtt: ca file: open " + tmp.file("missing.pem") + ": " + testutil::missing_file_text()},
      {{.BrokerURL = "tls://127.0.0.1:1", .CAFile = tmp.file("key.pem")},
       "mqtt: no certificates found in " + tmp.file("key.pem")},
      {{.BrokerURL = "tls://127.0.0.1:1", .CAFile = tmp.file("junk.pem")},
       "mqtt: no certificates found in " + tmp.file("junk.pem")},
      {{.BrokerURL = "ws://127.0.0.1:1"}, "mqtt: connect to ws://127.0.0.1:1: unsupported scheme \"ws\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts.BrokerURL + " " + c.opts.CAFile);
    auto r = NewClient(c.opts);
    EXPECT_EQ(r.client, nullptr);
    ASSERT_TRUE(r.err);
    EXPECT_THAT(r.err->text(), StartsWith(c.err));
  }
}

TEST(MqttClient, PlainPublishAndClose) {
  MosquittoBroker broker;
  Subscriber sub(broker, "cv/#");
  LogLines logs;
  auto r = NewClient({.BrokerURL = broker.url(), .ClientID = "corvane-test-plain", .Log = &logs.log});
  ASSERT_FALSE(r.err) << r.err->text();
  ASSERT_TRUE(r.client);
  EXPECT_TRUE(logs.has("broker connected: " + broker.url()));
  EXPECT_TRUE(r.client->Connected());
  for (int i = 0; i < 3; i++) {
    auto p = r.client->Publish(Context::background(), "cv/acme.shop1/visit", "{\"n\":" + std::to_string(i) + "}");
    ASSERT_TRUE(p) << error_text(p);
  }
  ASSERT_TRUE(sub.wait_for(3));
  auto got = sub.messages();
  EXPECT_EQ(got[0].topic, "cv/acme.shop1/visit");
  EXPECT_EQ(got[2].payload, "{\"n\":2}");

  r.client->Close();
  EXPECT_FALSE(r.client->Connected());
  EXPECT_EQ(error_text(r.client->Publish(Context::background(), "cv/x", "1")), "mqtt: not connected");
  r.client->Close();  // a second close does nothing
  EXPECT_FALSE(logs.has("connection lost"));
}

TEST(MqttClient, TlsPublishWithCredentials) {
  MosquittoBroker broker({.tls = true, .username = "shop", .password = "s3cret"});
  Subscriber sub(broker, "cv/#");
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = NewClient({.BrokerURL = broker.url(host), .ClientID = "corvane-tls-" + host, .Username = "shop",
                        .Password = "s3cret", .CAFile = broker.ca_file()});
    ASSERT_FALSE(r.err) << r.err->text() << broker.log();
    ASSERT_TRUE(r.client->Publish(Context::background(), "cv/t/visit", host));
  }
  ASSERT_TRUE(sub.wait_for(2));
  EXPECT_EQ(sub.messages()[1].payload, "localhost");
}

TEST(MqttClient, BadCertificatesAreRefusedAtOnce) {
  testutil::TempDir tmp;
  auto other_ca = testutil::make_ca(tmp.path(), "other-ca");
  MosquittoBroker good({.tls = true});
  MosquittoBroker wrong_name({.tls = true, .cert_dns = {"broker.example"}, .cert_ips = {}});
  struct Case {
    const char* name;
    std::string url, ca;
    std::string why;
  };
  std::vector<Case> cases = {
      {"CA that signed nothing here", good.url(), other_ca.cert, "certificate verify failed"},
      {"system roots only", good.url(), "", "certificate verify failed"},
      {"certificate for another host, by address", wrong_name.url("127.0.0.1"), wrong_name.ca_file(), "mismatch"},
      {"certificate for another host, by name", wrong_name.url("localhost"), wrong_name.ca_file(), "mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto r = NewClient({.BrokerURL = c.url, .ClientID = "corvane-badcert", .CAFile = c.ca});
    ASSERT_TRUE(r.err);
    EXPECT_THAT(r.err->text(), StartsWith("mqtt: connect to " + c.url + ": tls: "));
    EXPECT_THAT(r.err->text(), HasSubstr(c.why));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(r.client);
  }
}

TEST(MqttClient, WrongCredentialsExplainedAfterTheWait) {
  MosquittoBroker broker({.username = "shop", .password = "right"});
  auto start = std::chrono::steady_clock::now();
  auto r = NewClient({.BrokerURL = broker.url(), .ClientID = "corvane-badcreds", .Username = "shop", .Password = "wrong"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "mqtt: the broker at 127.0.0.1:" + std::to_string(broker.port()) +
                               " is reachable but did not accept this PC - usually its credentials are no longer "
                               "valid; re-link it with `corvane-agent claim <code>`");
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 27s);
  ASSERT_TRUE(r.client);
  EXPECT_TRUE(r.client->Connected());  // still trying, as the library does
}

TEST(MqttClient, NothingListeningExplainedAfterTheWait) {
  int port = testutil::free_port();
  std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  auto r = NewClient({.BrokerURL = url, .ClientID = "corvane-nobody"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "mqtt: cannot reach the broker at 127.0.0.1:" + std::to_string(port) + ": dial tcp 127.0.0.1:" +
                               std::to_string(port) +
                               ": connect: connection refused - check the network and that the broker is running");
}

TEST(MqttClient, PublishWaitIsBounded) {
  MosquittoBroker broker;
  auto r = NewClient({.BrokerURL = broker.url(), .ClientID = "corvane-slow"});
  ASSERT_FALSE(r.err) << r.err->text();
  broker.pause();  // the connection stays, but nothing is acknowledged

  // A zero timeout means ten seconds.
  auto start = std::chrono::steady_clock::now();
  auto p = r.client->Publish(Context::background().with_timeout(15s), "cv/t/visit", "1");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error_text(p), "mqtt: publish to cv/t/visit timed out");
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 12s);

  auto ctx = Context::background().with_cancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(r.client->Publish(ctx, "cv/t/visit", "2")), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(error_text(r.client->Publish(Context::background().with_timeout(100ms), "cv/t/visit", "3")),
            "context deadline exceeded");
  broker.resume();
}

}  // namespace
}  // namespace corvane::mqtt
