/*
 * Checks claiming and storing from both ends. The Claim tests talk to an in-process head office
 * whose answer the test sets, or to the simulator where a real code or TLS matters. The Store
 * tests run StoreClaim on real files in a temporary folder, then read those files back to see what
 * was changed and what was kept. One Claim test really waits out the 30-second limit, so a full
 * run takes at least that long.
 */
#include "agent/pkg/enrol/enrol.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/pkg/net/loopback_server.hpp"
#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::enrol {
namespace {

using namespace std::chrono_literals;
namespace sims = testutil::sims;

// Carries no deadline of its own, so the limit inside Claim is the one that applies unless a test
// adds another.
const Context bg = Context::background();

// An in-process head office that answers every enrolment the way the test says.
class FakeHeadOffice {
 public:
  // What one request looked like, copied out so that it can be checked after the request is over.
  struct Seen {
    std::string path, content_type, body, auth;
  };

  FakeHeadOffice() {
    // The pattern takes a POST to any path, so a wrong route is recorded and shows up in the
    // comparison of paths instead of as a 404.
    server_.http().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Status and body are copied out under the lock, which is released before any waiting. A
      // hanging request therefore doesn't block answer() or seen().
      int status;
      std::string body;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.path, req.get_header_value("Content-Type"), req.body, req.get_header_value("Authorization")});
        status = status_;
        body = body_;
      }
      if (status == 0) {  // never answer until the server stops
        // The loop ends when the server's context is done, so a request that is never answered
        // doesn't keep the server from stopping.
        auto ctx = server_.context();
        while (!ctx.done()) std::this_thread::sleep_for(20ms);
        return;
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    EXPECT_TRUE(server_.start());
    while (!server_.http().is_running()) std::this_thread::sleep_for(1ms);
  }
  // Stopped here, before any member is destroyed, because a handler may still be using mu_ and
  // seen_.
  ~FakeHeadOffice() { server_.stop(200ms); }

  std::string url() const { return server_.url(); }
  // Applies to requests that arrive from now on. Status 0 isn't an HTTP status; it makes the
  // handler hang.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy, so the caller can walk through it without the lock while requests still come
  // in.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  net::LoopbackServer server_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<Seen> seen_;
};

// Holds more than Claim needs, including a nested field that no setup has, to show that extra
// fields don't get in the way.
constexpr const char* kComplete =
    R"({"client_slug":"acme","site_slug":"shop1","site_id":"site-shop1","site_name":"High Street",)"
    R"("mqtt_url":"tls://broker.acme:8883","mqtt_username":"u","mqtt_password":"p","agent_token":"agt_1",)"
    R"("models":[],"unknown":{"deep":[1,2]}})";

TEST(Claim, SendsTheCodeAsItIsToTheEnrolRoute) {
  FakeHeadOffice ho;
  ho.answer(200, kComplete);
  // The three spellings have to reach the same route; an untrimmed slash would show as a doubled
  // one in the recorded path.
  for (const std::string suffix : {"", "/", "///"}) {
    // The space and the characters <&> show that the code travels as typed, neither trimmed nor
    // altered.
    auto boot = Claim(bg, ho.url() + suffix, "AB CD<&>");
    ASSERT_TRUE(boot) << boot.error().text();
    EXPECT_EQ(boot->SiteSlug, "shop1");
    EXPECT_EQ(boot->SiteID, "site-shop1");
    EXPECT_EQ(boot->AgentToken, "agt_1");
  }
  auto seen = ho.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.path, "/api/agent/enrol");
    EXPECT_EQ(s.content_type, "application/json");
    EXPECT_EQ(s.auth, "");
    // Compared as parsed JSON, so the way the body is escaped or spaced doesn't matter. It also
    // shows that site_token is the only field sent.
    EXPECT_EQ(json::Json::parse(s.body), (json::Json{{"site_token", "AB CD<&>"}}));
  }
}

TEST(Claim, OddAnswersBecomeErrorsShopStaffCanRead) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // error text; empty: success
  };
  // Refusals give their own message when it is usable text and the status line otherwise. With
  // status 200, the shop and the broker address are required but the tenant isn't, so the last
  // case succeeds.
  const Case cases[] = {
      {"refusal with a message", 403, R"({"error":"invalid_code","message":"That code is not valid."})",
       "That code is not valid."},
      {"refusal with an empty message", 403, R"({"message":""})", "head office: 403 Forbidden"},
      {"server error without a body", 500, "", "head office: 500 Internal Server Error"},
      {"server error that is not JSON", 500, "<html>oops</html>", "head office: 500 Internal Server Error"},
      {"message that is not text", 400, R"({"message":42})", "head office: 400 Bad Request"},
      {"no broker address", 200, R"({"client_slug":"acme","site_slug":"shop1"})",
       "head office returned an incomplete setup"},
      {"no shop", 200, R"({"client_slug":"acme","mqtt_url":"tls://b:8883"})", "head office returned an incomplete setup"},
      {"no tenant", 200, R"({"site_slug":"shop1","mqtt_url":"tls://b:8883"})", ""},
  };
  FakeHeadOffice ho;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ho.answer(c.status, c.body);
    auto boot = Claim(bg, ho.url(), "CODE");
    EXPECT_EQ(error_text(boot), c.want);
    // Only the case without a tenant gets here, and its slug stays empty.
    if (boot) {
      EXPECT_EQ(boot->ClientSlug, "");
    }
  }
}

TEST(Claim, AnAnswerThatDoesNotDecodeIsReturnedAsTheDecodeError) {
  FakeHeadOffice ho;
  ho.answer(200, R"({"site_slug":7,"mqtt_url":"tls://b"})");
  auto wrong_type = Claim(bg, ho.url(), "CODE");
  ASSERT_FALSE(wrong_type);
  // The decode error has to name the field, or nobody could tell which part of the answer was
  // wrong.
  EXPECT_NE(wrong_type.error().text().find("site_slug"), std::string::npos) << wrong_type.error().text();

  // Nesting is bounded before anything is built from the answer.
  ho.answer(200, R"({"site_slug":"s","mqtt_url":"tls://b","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}");
  auto deep = Claim(bg, ho.url(), "CODE");
  ASSERT_FALSE(deep);
  // Both required fields are present, so the failure has to come from decoding and not from the
  // check for completeness.
  EXPECT_FALSE(deep.error().is(ErrIncomplete));
  ho.answer(403, R"({"message":"refused","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}");
  // The message is lost with the body: since the answer as a whole doesn't decode, the status line
  // is all that is left to show.
  EXPECT_EQ(error_text(Claim(bg, ho.url(), "CODE")), "head office: 403 Forbidden");

  // Anything past 64 KiB is not read, so an answer that long does not decode.
  ho.answer(200, R"({"site_slug":"s","mqtt_url":"tls://b","pad":")" + std::string(70000, 'x') + "\"}");
  // The padding alone is 70000 bytes against a limit of 65536, so the text is cut off inside the
  // string and the JSON is never closed.
  auto long_answer = Claim(bg, ho.url(), "CODE");
  ASSERT_FALSE(long_answer);
  EXPECT_FALSE(long_answer.error().is(ErrIncomplete));
}

TEST(Claim, RefusesBeforeSendingAnything) {
  struct Case {
    std::string base, want;
  };
  // The bases fail in three ways: nothing left after trimming, plain http to another host, and no
  // https scheme at all. An address without a scheme is refused and not assumed to be https. The
  // quoted host has lost its user, port and path.
  const Case cases[] = {
      {"", "no server address configured (set cloud_base or CORVANE_CLOUD)"},
      {"///", "no server address configured (set cloud_base or CORVANE_CLOUD)"},
      {"http://ho.example.com",
       R"(refusing to send the installation code unencrypted to "ho.example.com" - head office's address must begin with https://)"},
      {"HTTP://user@10.0.0.1:8080/base/",
       R"(refusing to send the installation code unencrypted to "10.0.0.1" - head office's address must begin with https://)"},
      {"http://localhost.evil.example",
       R"(refusing to send the installation code unencrypted to "localhost.evil.example" - head office's address must begin with https://)"},
      {"ho.example.com", R"(head office's address "ho.example.com" must begin with https://)"},
      {"ftp://ho.example.com", R"(head office's address "ftp://ho.example.com" must begin with https://)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text(Claim(bg, c.base, "CODE")), c.want);
    // A quick answer fits a refusal made before any connection is tried; waiting on the network
    // could take much longer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
}

TEST(Claim, PlainHttpToThisPCItselfIsAllowed) {
  FakeHeadOffice ho;
  ho.answer(200, kComplete);
  // The port is whatever follows the last colon, since the server's URL ends with it.
  std::string port = ho.url().substr(ho.url().rfind(':') + 1);
  // The upper-case name shows that the host is compared without regard to case.
  for (const std::string host : {"127.0.0.1", "LOCALHOST"}) {
    auto boot = Claim(bg, "http://" + host + ":" + port, "CODE");
    EXPECT_TRUE(boot) << host << ": " << boot.error().text();
  }
  // [::1] is loopback too; nothing listens there, so the transport is what fails.
  auto v6 = Claim(bg, "http://[::1]:" + port, "CODE");
  ASSERT_FALSE(v6);
  // The wording matters: "could not reach" means that the address passed the transport check and a
  // connection was tried.
  EXPECT_TRUE(v6.error().text().starts_with("could not reach http://[::1]:" + port + ": ")) << v6.error().text();
}

TEST(Claim, AnUnreachableHeadOfficeIsNamed) {
  int port = testutil::free_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The base is given with a slash but expected without one, because the error quotes the trimmed
  // address.
  auto r = Claim(bg, base + "/", "CODE");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("could not reach " + base + ": ")) << r.error().text();
}

TEST(Claim, HeadOfficeThatNeverAnswersIsGivenUpAfterThirtySeconds) {
  FakeHeadOffice ho;
  ho.answer(0, "");
  auto started = std::chrono::steady_clock::now();
  auto r = Claim(bg, ho.url(), "CODE");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("could not reach " + ho.url() + ": ")) << r.error().text();
  // The text has been wrapped, yet the cause can still be recognised through is(), which callers
  // can use to tell a timeout from other failures.
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().text();
  // The bounds sit loosely around 30 seconds, so that a busy machine doesn't fail the test.
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 40s);
}

TEST(Claim, TheCallersDeadlineStillHolds) {
  FakeHeadOffice ho;
  ho.answer(0, "");
  // 300 ms ends well before the 30 seconds that Claim sets, so the earlier deadline is the one
  // that counts.
  auto r = Claim(bg.with_timeout(300ms), ho.url(), "CODE");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().text();
}

TEST(ClaimWithSimulator, OverPlainHttpOnThisPC) {
  sims::HeadOffice ho;
  auto boot = Claim(bg, ho.url(), "DEMO-SHOP-1");
  ASSERT_TRUE(boot) << boot.error().text();
  EXPECT_EQ(boot->ClientSlug, "demo");
  EXPECT_EQ(boot->SiteSlug, "demo-shop");
  EXPECT_EQ(boot->SiteName, "Demo Shop");
  EXPECT_FALSE(boot->AgentToken.empty());
  EXPECT_FALSE(boot->MQTTURL.empty());

  // The sentence is the simulator's own and has to arrive without a prefix or any other change.
  EXPECT_EQ(error_text(Claim(bg, ho.url(), "NOT-A-CODE")),
            "That installation code is not valid. Check it with head office and try again.");
}

TEST(ClaimWithSimulator, OverHttpsWithTheCAItWasGiven) {
  testutil::TempDir tmp;
  auto ca = testutil::make_ca(tmp.path(), "ho-ca");
  auto cert = testutil::make_server_cert(tmp.path(), ca, {"localhost"}, {"127.0.0.1"});
  // The same CA does two jobs: it signs the simulator's certificate and is handed out as the
  // broker's CA, which is why CACert is compared with that file below.
  sims::HeadOffice ho({"--tls-cert", testutil::unix_path(cert.cert), "--tls-key", testutil::unix_path(cert.key),
                       "--mqtt-ca-file", testutil::unix_path(ca.cert)});
  ASSERT_TRUE(ho.url().starts_with("https://")) << ho.url();

  // This client trusts the test's own CA, which the default client further down doesn't know.
  auto boot = Claim(bg, ho.url(), "DEMO-SHOP-1", net::HttpClient(net::ClientOptions{.ca_file = ca.cert}));
  ASSERT_TRUE(boot) << boot.error().text();
  EXPECT_EQ(boot->SiteSlug, "demo-shop");
  EXPECT_EQ(boot->CACert, testutil::read_text(ca.cert));

  // Without that CA the certificate is not trusted and nothing is claimed.
  auto untrusted = Claim(bg, ho.url(), "DEMO-SHOP-1");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().text().starts_with("could not reach " + ho.url() + ": ")) << untrusted.error().text();
}

TEST(ChooseBase, EnvironmentThenSettingThenBuiltIn) {
  {
    testutil::ScopedEnv env("CORVANE_CLOUD", "https://env.example");
    // The variable wins even though a setting is given.
    EXPECT_EQ(ChooseBase("https://setting.example/"), "https://env.example");
  }
  {
    testutil::ScopedEnv env("CORVANE_CLOUD", "");
    // The slash is still there: ChooseBase returns the setting as it is and leaves the trimming to
    // Claim.
    EXPECT_EQ(ChooseBase("https://setting.example/"), "https://setting.example/");
    EXPECT_EQ(ChooseBase(""), contract::headoffice::DefaultBase());
  }
}

// Settings and CA files in a folder of their own, with a machine key of their own.
class Store : public ::testing::Test {
 protected:
  // Has to be the first member: the ones below build their paths from it, and members are
  // initialised in the order they are declared.
  testutil::TempDir tmp;
  testutil::ScopedEnv key{"CORVANE_MACHINE_KEY", tmp.file("machine.key")};
  std::string cfg_path = tmp.file("agent.json");
  std::string ca_path = tmp.file("broker-ca.crt");

  // Carries no CA; a test that needs one fills in CACert itself.
  Bootstrap boot() {
    return Bootstrap{.ClientSlug = "acme", .SiteSlug = "shop1", .SiteName = "High Street",
                     .MQTTURL = "tls://broker.acme:8883", .MQTTUser = "u", .MQTTPass = "broker-secret",
                     .AgentToken = "agt_secret"};
  }
  // A PC that was signed in, standalone, and claimed before with a CA.
  config::Config signed_in() {
    config::Config c = config::Defaults();
    c.APIBase = "http://127.0.0.1:9999";
    c.SessionToken = "st";
    c.SessionRefresh = "sr";
    c.SessionEmail = "a@b.c";
    c.Standalone = true;
    c.ClientID = "old";
    // Points at the file written below, so the settings and the CA agree before the claim.
    c.BrokerCAFile = ca_path;
    c.InstallID = "0a1b2c3d";
    EXPECT_TRUE(c.Save(cfg_path));
    // Not a real certificate; the tests only compare its bytes to see whether the file was
    // touched.
    testutil::write_text(ca_path, "old CA");
    return c;
  }
  // Uses a folder of its own, so the files made for the CA don't land among those being checked.
  // The text is read before that folder goes away.
  std::string pem() {
    testutil::TempDir elsewhere;
    return testutil::read_text(testutil::make_ca(elsewhere.path(), "broker-ca").cert);
  }
};

TEST_F(Store, AppliesTheClaimAndPutsTheCAInPlace) {
  auto before = signed_in();
  Bootstrap b = boot();
  b.CACert = pem();
  auto stored = StoreClaim(before, b, "https://ho.example/", cfg_path, ca_path);
  ASSERT_TRUE(stored) << stored.error().text();

  // Read back from disk, because the returned settings could be right while the saved ones aren't.
  auto loaded = config::Load(cfg_path);
  ASSERT_FALSE(loaded.err);
  const auto& c = loaded.config;
  EXPECT_EQ(c.BrokerPassword, stored->BrokerPassword);
  EXPECT_EQ(c.ClientID, "acme");
  EXPECT_EQ(c.SiteID, "shop1");
  EXPECT_EQ(c.SiteName, "High Street");
  EXPECT_EQ(c.BrokerURL, "tls://broker.acme:8883");
  EXPECT_EQ(c.BrokerUsername, "u");
  EXPECT_EQ(c.BrokerPassword, "broker-secret");
  EXPECT_EQ(c.AgentToken, "agt_secret");
  EXPECT_EQ(c.CloudBase, "https://ho.example/");
  EXPECT_EQ(c.BrokerCAFile, ca_path);
  EXPECT_EQ(c.SessionToken, "");
  EXPECT_EQ(c.SessionRefresh, "");
  EXPECT_EQ(c.SessionEmail, "");
  EXPECT_FALSE(c.Standalone);
  // Neither this field nor InstallID is part of a claim, so both must come through unchanged.
  EXPECT_EQ(c.APIBase, "http://127.0.0.1:9999");
  EXPECT_EQ(c.InstallID, "0a1b2c3d");
  EXPECT_TRUE(c.Configured());

  EXPECT_EQ(testutil::read_text(ca_path), b.CACert);
  // The temporary name must be gone after a success, since the file was renamed and not copied.
  EXPECT_FALSE(testutil::exists(ca_path + ".new"));
#ifndef _WIN32  // Windows keeps no mode bits
  struct stat st {};
  ASSERT_EQ(stat(ca_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  std::string raw = testutil::read_text(cfg_path);
  // The password and the token were readable through Load above, yet neither may appear as plain
  // text in the file.
  EXPECT_EQ(raw.find("broker-secret"), std::string::npos);
  EXPECT_EQ(raw.find("agt_secret"), std::string::npos);
}

TEST_F(Store, AnAnswerWithoutCAClearsTheOldOne) {
  auto before = signed_in();
  auto stored = StoreClaim(before, boot(), "https://ho.example", cfg_path, ca_path);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(config::Load(cfg_path).config.BrokerCAFile, "");
  EXPECT_FALSE(testutil::exists(ca_path));

  Bootstrap blank = boot();
  // White space counts as no CA. The old file is already gone by this second claim, so this also
  // shows that removing a missing file isn't an error.
  blank.CACert = " \n\t";
  ASSERT_TRUE(StoreClaim(before, blank, "https://ho.example", cfg_path, ca_path));
  EXPECT_EQ(config::Load(cfg_path).config.BrokerCAFile, "");
}

TEST_F(Store, AFailureLeavesBothFilesAsTheyWere) {
  auto before = signed_in();
  const std::string cfg_bytes = testutil::read_text(cfg_path);

  Bootstrap bad = boot();
  // Has the right markers around content that doesn't parse, so looking for the BEGIN line alone
  // wouldn't catch it.
  bad.CACert = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(error_text(StoreClaim(before, bad, "https://ho.example", cfg_path, ca_path)),
            "head office sent a broker CA that holds no PEM certificate - nothing was changed");
  EXPECT_EQ(testutil::read_text(cfg_path), cfg_bytes);
  EXPECT_EQ(testutil::read_text(ca_path), "old CA");

  // The settings can't be written (their lock can't be taken): the CA stays the old one too.
  std::filesystem::remove(cfg_path + ".lock");
  ASSERT_TRUE(std::filesystem::create_directory(cfg_path + ".lock"));
  Bootstrap good = boot();
  good.CACert = pem();
  auto failed = StoreClaim(before, good, "https://ho.example", cfg_path, ca_path);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("could not save the settings: ")) << failed.error().text();
  EXPECT_EQ(testutil::read_text(cfg_path), cfg_bytes);
  EXPECT_EQ(testutil::read_text(ca_path), "old CA");
  // The lock comes before the CA is staged, so there is nothing to clean up.
  EXPECT_FALSE(testutil::exists(ca_path + ".new"));

  // Nor is the old CA removed when an answer without one can't be saved.
  EXPECT_FALSE(StoreClaim(before, boot(), "https://ho.example", cfg_path, ca_path));
  EXPECT_EQ(testutil::read_text(ca_path), "old CA");
}

TEST_F(Store, KeepsWhatAnotherProgramWroteSinceTheCallerLoaded) {
  // From here on this copy is out of date, which is the situation under test.
  auto before = signed_in();
  // Setup points the engine elsewhere after the caller loaded the settings.
  config::Config later = config::Load(cfg_path).config;
  later.EngineExe = "/opt/venv/bin/python";
  later.APIUser = "engine-user";
  ASSERT_TRUE(later.Save(cfg_path));

  // Given the stale copy on purpose. The claim has to be applied to the file, or the engine path
  // and user saved just above would be lost.
  auto stored = StoreClaim(before, boot(), "https://ho.example", cfg_path, ca_path);
  ASSERT_TRUE(stored) << stored.error().text();
  auto c = config::Load(cfg_path).config;
  EXPECT_EQ(c.EngineExe, "/opt/venv/bin/python");
  EXPECT_EQ(c.APIUser, "engine-user");
  EXPECT_TRUE(c.Configured());

  // A file that no longer loads is refused, not replaced by the caller's copy.
  testutil::write_text(cfg_path, R"({"spool_max": "lots"})");
  // spool_max holds text that doesn't load, so the claim has to stop before it writes anything.
  auto refused = StoreClaim(before, boot(), "https://ho.example", cfg_path, ca_path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("could not save the settings: config ")) << refused.error().text();
  // The broken file keeps its exact bytes, so whoever repairs it still has everything that was in
  // it.
  EXPECT_EQ(testutil::read_text(cfg_path), R"({"spool_max": "lots"})");
}

TEST(SaveCA, WritesOwnerOnlyOrNothing) {
  testutil::TempDir tmp;
  // "x" stands for a failure here, so an empty result can only mean that the call succeeded and
  // wrote nothing.
  EXPECT_EQ(SaveCA(" \r\n", tmp.file("ca.crt")).value_or("x"), "");
  EXPECT_FALSE(testutil::exists(tmp.file("ca.crt")));

  auto path = SaveCA("PEM TEXT\n", tmp.file("ca.crt"));
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, tmp.file("ca.crt"));
  EXPECT_EQ(testutil::read_text(*path), "PEM TEXT\n");
#ifndef _WIN32  // Windows keeps no mode bits
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  // Missing folders aren't created; the write fails, and the error says what was being written.
  auto missing = SaveCA("PEM", tmp.file("no/such/dir/ca.crt"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("write broker CA: ")) << missing.error().text();
}

}  // namespace
}  // namespace corvane::enrol
