/*
 * Checks loading, decoding and saving of the settings file on real files in a temporary folder.
 * Each file test points the machine key at its own folder, so secrets are protected and revealed
 * with a key no other test shares. Most write a file, load it, and compare both the record and the
 * bytes left on disk, because a load may itself rewrite the file. The last test needs no settings
 * file and checks the small helpers of the record.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/config/config.hpp"
#include "agent/pkg/config/secret.hpp"
#include "agent/pkg/platform/fs.hpp"
#include "agent/pkg/platform/platform.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::config {
namespace {

using testutil::read_text;
using testutil::write_text;

// Gives each test a temporary folder, a machine key path inside it and a settings path in a
// subfolder that does not exist yet. The order of the members counts: key and file are both built
// from tmp.
class ConfigFile : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  testutil::ScopedEnv key{"CORVANE_MACHINE_KEY", tmp.file("machine.key")};
  std::string file = tmp.file("state/agent.json");

  void write(const std::string& text) {
    // An ASSERT in a helper leaves only the helper, so the test itself would go on after a failure
    // here.
    ASSERT_TRUE(platform_dirs());
    write_text(file, text);
  }
  // Returns a bool so that write can assert on it. A test that never calls write can see whether
  // Load or Save makes the folder.
  bool platform_dirs() { return platform::make_dirs(tmp.file("state"), 0700).has_value(); }
  nlohmann::json on_disk() { return nlohmann::json::parse(read_text(file)); }
};

TEST_F(ConfigFile, MissingFileGivesDefaultsAndCreatesNothing) {
  auto [c, err] = Load(file);
  EXPECT_FALSE(err);
  EXPECT_EQ(c.EngineArgs, std::vector<std::string>{"run"});
  EXPECT_EQ(c.APIBase, "http://127.0.0.1:8010");
  EXPECT_EQ(c.SpoolMax, 50000);
  EXPECT_EQ(c.EngineExe, platform::names::kEngineProgram);
  // No identifier is made for a missing file, as there is nothing to store it in; the check on the
  // folder below confirms that nothing was written.
  EXPECT_EQ(c.InstallID, "");
  EXPECT_EQ(c.path, file);
  EXPECT_FALSE(testutil::exists(tmp.file("state")));
}

TEST_F(ConfigFile, InstallIdIsAddedOnceAndSealedSecretsAreNotSealedTwice) {
  std::string sealed = conceal("broker-pw").value();
  // One secret already protected, one typed in plain, and no install_id. The missing identifier is
  // what makes Load rewrite the file, and the two secrets must take different paths through that
  // rewrite.
  write(R"({"client_id":"acme","broker_password":")" + sealed + R"(","api_password":"typed by hand"})");
  auto [first, err] = Load(file);
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(first.InstallID.size(), 8u);
  EXPECT_EQ(first.BrokerPassword, "broker-pw");
  EXPECT_EQ(first.APIPassword, "typed by hand");
  // Kept as raw text so that the second load can be shown to leave each byte alone.
  std::string rewritten = read_text(file);
  auto disk = nlohmann::json::parse(rewritten);
  EXPECT_EQ(disk["install_id"], first.InstallID);
  EXPECT_EQ(disk["broker_password"], sealed);                  // written back unchanged
  EXPECT_EQ(disk["api_password"].get<std::string>().rfind("dpapi:", 0), 0u);  // plain value now protected
  EXPECT_EQ(disk["client_id"], "acme");

  // The identifier is now in the file, so this load has no reason to write.
  auto [second, err2] = Load(file);
  ASSERT_FALSE(err2);
  EXPECT_EQ(second.InstallID, first.InstallID);
  EXPECT_EQ(second.BrokerPassword, "broker-pw");
  EXPECT_EQ(second.APIPassword, "typed by hand");
  EXPECT_EQ(read_text(file), rewritten);  // left alone
}

TEST_F(ConfigFile, DecodingRules) {
  struct Case {
    const char* name;
    std::string text;
    // Each case brings its own check, since the cases look at different fields.
    std::function<void(const Config&)> check;
  } cases[] = {
      {"keys without regard to case", R"({"CLIENT_ID":"a","Site_Id":"b","SpOoL_MaX":7})",
       [](const Config& c) {
         EXPECT_EQ(c.ClientID, "a");
         EXPECT_EQ(c.SiteID, "b");
         EXPECT_EQ(c.SpoolMax, 7);
       }},
      {"a repeated key takes its last value, whatever its case",
       R"({"site_id":"one","SITE_ID":"two","site_id":"three","Site_ID":"four"})",
       [](const Config& c) { EXPECT_EQ(c.SiteID, "four"); }},
      {"null keeps the default", R"({"api_base":null,"spool_max":null,"standalone":null})",
       [](const Config& c) {
         // Both values come from Defaults, not from the bare record, whose SpoolMax is 0; null
         // must leave them standing.
         EXPECT_EQ(c.APIBase, "http://127.0.0.1:8010");
         EXPECT_EQ(c.SpoolMax, 50000);
       }},
      {"null engine_args empties the list", R"({"engine_args":null})",
       [](const Config& c) { EXPECT_FALSE(c.EngineArgs.has_value()); }},
      {"unknown keys and nested values are ignored", R"({"extra":{"client_id":"no"},"x":[1,2],"standalone":true})",
       [](const Config& c) {
         // The nested client_id must not be taken for the top-level one.
         EXPECT_EQ(c.ClientID, "");
         EXPECT_TRUE(c.Standalone);
       }},
      {"engine args list", R"({"engine_args":["-m","corvane","run"],"engine_dir":"/opt/e"})",
       [](const Config& c) {
         EXPECT_EQ(c.EngineArgs, (std::vector<std::string>{"-m", "corvane", "run"}));
         EXPECT_EQ(c.EngineDir, "/opt/e");
       }},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, because decode writes over what it is given.
    Config cfg = Defaults();
    auto err = decode(c.text, cfg);
    EXPECT_FALSE(err) << c.name << ": " << (err ? err->text() : "");
    c.check(cfg);
  }
}

TEST_F(ConfigFile, BadValuesAndMalformedFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
    // In the second case client_id comes after the bad field, which shows that decoding goes on
    // past an error. In "not JSON" it comes before the syntax error and is still expected empty,
    // since fields are set only once the whole text has parsed.
    std::string client_id;  // what decoded cleanly beside the bad field
  } cases[] = {
      {"spool_max as a string", R"({"client_id":"acme","spool_max":"100","site_id":"s"})",
       "json: cannot unmarshal string into field spool_max of type int64", "acme"},
      {"fraction in an integer", R"({"spool_max":1.5,"client_id":"late"})",
       "json: cannot unmarshal number 1.5 into field spool_max of type int64", "late"},
      {"bool as a number", R"({"standalone":1,"client_id":"c"})",
       "json: cannot unmarshal number 1 into field standalone of type bool", "c"},
      {"not an object", R"(["client_id"])", "json: cannot unmarshal array into a settings object", ""},
      {"not JSON", R"({"client_id":"acme",)", "", ""},
      {"empty file", "", "", ""},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto [cfg, err] = Load(file);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err->text().starts_with("config " + file + ": ")) << err->text();
    // An empty reason means the message comes from the parser; only the prefix with the path is
    // checked then.
    if (!c.reason.empty()) {
      EXPECT_EQ(err->text(), "config " + file + ": " + c.reason) << c.name;
    }
    EXPECT_EQ(cfg.ClientID, c.client_id) << c.name;
    EXPECT_EQ(cfg.SpoolMax, 50000) << c.name;
    // Load returns on the error before it makes an identifier, so there is nothing to write back
    // and the faulty text stays for someone to correct.
    EXPECT_EQ(cfg.InstallID, "") << c.name;
    EXPECT_EQ(read_text(file), c.text) << c.name;  // never rewritten
  }
}

TEST_F(ConfigFile, SecretsLoadUnrevealedWhenTheFileIsMalformed) {
  std::string sealed = conceal("pw").value();
  write(R"({"broker_password":")" + sealed + R"(","spool_max":"x"})");
  auto [cfg, err] = Load(file);
  ASSERT_TRUE(err);
  // The error ends the load before secrets are revealed, so the record holds the stored form and
  // not "pw".
  EXPECT_EQ(cfg.BrokerPassword, sealed);
}

TEST_F(ConfigFile, FileFormExactly) {
  Config c = Defaults();
  c.ClientID = "acme";
  c.SiteName = "Tom & Jerry <Main St>";
  c.InstallID = "0a1b2c3d";
  ASSERT_TRUE(c.Save(file));
  EXPECT_EQ(read_text(file), R"({
  "client_id": "acme",
  "site_id": "",
  "site_name": "Tom \u0026 Jerry \u003cMain St\u003e",
  "broker_url": "",
  "broker_username": "",
  "broker_password": "",
  "broker_ca_file": "",
  "engine_exe": )" + nlohmann::json(std::string(platform::names::kEngineProgram)).dump() + R"(,
  "engine_args": [
    "run"
  ],
  "api_base": "http://127.0.0.1:8010",
  "api_user": "",
  "api_password": "",
  "session_token": "",
  "session_refresh": "",
  "session_email": "",
  "cloud_base": "",
  "agent_token": "",
  "standalone": false,
  "spool_max": 50000,
  "install_id": "0a1b2c3d"
})");

  // Turns each optional part round: the list becomes null, engine_dir appears just before it, and
  // install_id disappears.
  c.EngineArgs.reset();
  c.EngineDir = "/opt/engine";
  c.InstallID.clear();
  ASSERT_TRUE(c.Save(file));
  auto text = read_text(file);
  EXPECT_NE(text.find("\"engine_dir\": \"/opt/engine\",\n  \"engine_args\": null,"), std::string::npos) << text;
  EXPECT_EQ(text.find("install_id"), std::string::npos);
}

TEST_F(ConfigFile, SaveProtectsSecretsWritesOwnerOnlyAndLeavesTheRecordAlone) {
  Config c = Defaults();
  c.path = file;
  c.BrokerPassword = "b";
  c.APIPassword = "a";
  c.SessionToken = "s";
  c.SessionRefresh = "r";
  c.AgentToken = "t";
  // Save must protect a copy. If it changed the record itself, the comparison after it would fail
  // on the secrets.
  Config before = c;
  ASSERT_TRUE(c.Save());  // falls back to the remembered path
  EXPECT_EQ(c, before);
  auto disk = on_disk();
  for (const char* k : {"broker_password", "api_password", "session_token", "session_refresh", "agent_token"}) {
    // rfind with position 0 can match only at the start, so a result of 0 means the value begins
    // with the prefix.
    EXPECT_EQ(disk[k].get<std::string>().rfind("dpapi:", 0), 0u) << k;
  }
#ifndef _WIN32  // Windows keeps no mode bits
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The test has not called write, so the folder as well as the file was made by Save, and both
  // must be closed to other users.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(tmp.file("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  // The temporary file has been moved into place, not left beside the target.
  EXPECT_FALSE(testutil::exists(file + ".tmp"));

  auto [back, err] = Load(file);
  ASSERT_FALSE(err);
  EXPECT_EQ(back.BrokerPassword, "b");
  EXPECT_EQ(back.AgentToken, "t");

  // Defaults sets no path and no target is given, so there is nowhere to save.
  auto nowhere = Defaults().Save();
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text(), "config: no path to save to");
}

TEST_F(ConfigFile, AFileFromAnotherMachineLoadsWithEmptySecrets) {
#ifdef _WIN32
  GTEST_SKIP() << "machine keys are files on Linux; on Windows DPAPI keeps the key and no setting moves it";
#endif

  Config c = Defaults();
  c.ClientID = "acme";
  c.BrokerPassword = "b";
  c.AgentToken = "t";
  // With an identifier present Load does not rewrite the file, so both loads below read the same
  // text.
  c.InstallID = "0a1b2c3d";
  ASSERT_TRUE(c.Save(file));
  // From here on the key path names a different key, and the next line makes sure that key exists.
  // The secrets were protected with the first one, so revealing them fails and they load as empty,
  // without an error.
  testutil::ScopedEnv other("CORVANE_MACHINE_KEY", tmp.file("other-machine.key"));
  ASSERT_TRUE(conceal("make the other key"));
  auto [cfg, err] = Load(file);
  EXPECT_FALSE(err);
  EXPECT_EQ(cfg.ClientID, "acme");
  EXPECT_EQ(cfg.BrokerPassword, "");
  EXPECT_EQ(cfg.AgentToken, "");
  // Without any machine key at all the secrets are empty too, and no key is made.
  testutil::ScopedEnv none("CORVANE_MACHINE_KEY", tmp.file("nowhere/machine.key"));
  auto [cfg2, err2] = Load(file);
  EXPECT_FALSE(err2);
  EXPECT_EQ(cfg2.BrokerPassword, "");
  // Revealing must not create a key: one made now could not open the stored secrets anyway.
  EXPECT_FALSE(testutil::exists(tmp.file("nowhere")));
}

TEST_F(ConfigFile, SaveWritesNothingWhenASecretCannotBeProtected) {
#ifdef _WIN32
  GTEST_SKIP() << "machine keys are files on Linux; on Windows DPAPI keeps the key and no setting moves it";
#endif

  write("{\"client_id\":\"old\"}");
  // An ordinary file where the key's folder should be, so the key can be neither read nor created
  // and protecting the token fails.
  testutil::write_text(tmp.file("blocker"), "");
  testutil::ScopedEnv none("CORVANE_MACHINE_KEY", tmp.file("blocker/machine.key"));
  Config c = Defaults();
  c.ClientID = "new";
  c.AgentToken = "t";
  auto r = c.Save(file);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("CryptProtectData: ")) << r.error().text();
  // Save protects the secrets before it touches the file, so the old text is still whole.
  EXPECT_EQ(read_text(file), "{\"client_id\":\"old\"}");
}

TEST_F(ConfigFile, UnreadableFileGivesDefaultsAndTheSystemError) {
  // The path exists but cannot be read as a file, so it does not count as missing and the error
  // has to be reported.
  ASSERT_TRUE(platform::make_dirs(file, 0700));  // a folder where the file should be
  auto [cfg, err] = Load(file);
  ASSERT_TRUE(err);
#ifndef _WIN32
  EXPECT_NE(err->text().find("Is a directory"), std::string::npos) << err->text();
#endif
  EXPECT_EQ(cfg.SpoolMax, 50000);
}

TEST(ConfigRecord, ConfiguredAndClientIdAndEngineCredentials) {
  // One complete case, then one for each of the three settings left empty.
  struct Case {
    std::string client, site, broker;
    bool want;
  } cases[] = {
      {"acme", "shop1", "tls://b:8883", true},
      {"", "shop1", "tls://b:8883", false},
      {"acme", "", "tls://b:8883", false},
      {"acme", "shop1", "", false},
  };
  for (const auto& c : cases) {
    Config cfg = Defaults();
    cfg.ClientID = c.client;
    cfg.SiteID = c.site;
    cfg.BrokerURL = c.broker;
    // Set in each case to show that a token does not make up for a missing setting.
    cfg.AgentToken = "whatever";
    EXPECT_EQ(cfg.Configured(), c.want) << c.client << "/" << c.site << "/" << c.broker;
  }

  Config cfg = Defaults();
  cfg.ClientID = "acme";
  cfg.SiteID = "shop1";
  cfg.InstallID = "0a1b2c3d";
  EXPECT_EQ(cfg.MQTTClientID(), "corvane-acme-shop1-0a1b2c3d");
  // Without a stored identifier each call draws 4 random bytes, so a and b differ except by a
  // chance of 1 in 2^32. The record stays unchanged, as checked below.
  cfg.InstallID.clear();
  std::string a = cfg.MQTTClientID(), b = cfg.MQTTClientID();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), std::string("corvane-acme-shop1-").size() + 8);
  EXPECT_EQ(cfg.InstallID, "");
  std::string id = newInstallID();
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  testutil::TempDir tmp;
  testutil::write_text(tmp.file("creds.txt"), "username=engine\npassword=pw\n");
  // The credentials go into the returned copy; the original must keep its empty user.
  Config none = Defaults();
  Config filled = none.WithEngineCredentials(tmp.file("creds.txt"));
  EXPECT_EQ(filled.APIUser, "engine");
  EXPECT_EQ(filled.APIPassword, "pw");
  EXPECT_EQ(none.APIUser, "");
  Config half = Defaults();
  // A password alone is enough to keep the file from being used, so the user stays empty and is
  // not filled with "engine".
  half.APIPassword = "mine";
  EXPECT_EQ(half.WithEngineCredentials(tmp.file("creds.txt")).APIUser, "");
}

}  // namespace
}  // namespace corvane::config
