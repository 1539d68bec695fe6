// The page in the real corvane-desktop window, as a shop meets it: first run with the demo
// code, sign-in, a camera added and proven, arrivals from the engine, customers erased by a
// manager but not by staff, and the assistant. Real engine and head-office simulators and a
// real broker.

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "agent/pkg/testutil/mosquitto.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"
#include "desktop/e2e/webdriver.hpp"

namespace corvane {
namespace {

using json::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTest = "page_e2e_test";
constexpr const char* kSheet = "[role=\"dialog\"]";

class Page : public ::testing::Test {
 protected:
  testutil::TempDir home, state, runtime;
  std::string program = testutil::build_dir() + "/desktop/shell/corvane-desktop";
  int engine_port = testutil::free_port();
  testutil::MosquittoBroker broker;
  testutil::sims::HeadOffice ho{{"--mqtt-url", broker.url(), "--mqtt-subscribe"}};
  std::unique_ptr<e2e::Display> display;
  std::unique_ptr<e2e::Session> page;

  // This test's copies of the program (another test may run its own meanwhile).
  std::vector<int> ours() { return e2e::pidsOf(program, "CORVANE_DATA_DIR=" + state.path()); }

  void SetUp() override {
    chmod(runtime.path().c_str(), 0700);
    chmod(state.path().c_str(), 0700);
    // Head office as a shop finds it: the demo customers, their visits and a purchase.
    ho.call("POST", "/_sim/reset", {{"seed", true}});
    Json cfg = {{"engine_exe", testutil::sims::python()},
                {"engine_args", {"-m", "corvane", "run"}},
                {"api_base", "http://127.0.0.1:" + std::to_string(engine_port)}};
    testutil::write_text(state.file("agent.json"), cfg.dump());
    testutil::Env env = {{"HOME", home.path()},
                         {"XDG_RUNTIME_DIR", runtime.path()},
                         {"XDG_DATA_HOME", home.file("data")},
                         {"CORVANE_DATA_DIR", state.path()},
                         {"CORVANE_MACHINE_KEY", home.file("machine.key")},
                         {"CORVANE_CLOUD", ho.url()},
                         {"CORVANE_NO_TRAY", "1"},
                         {"CORVANE_TEST_AUTOMATION", "1"},
                         {"CORVANE_SIM_PORT", std::to_string(engine_port)},
                         {"CORVANE_SIM_VISIT_SECONDS", "2"},
                         {"CORVANE_SIM_CHECK_SECONDS", "3"},
                         {"PYTHONPATH", testutil::source_dir() + "/tools/engine-sim"}};
    display = std::make_unique<e2e::Display>();
    page = std::make_unique<e2e::Session>(*display, program, env, home.file("driver.log"));
  }

  void TearDown() override {
    page.reset();
    for (int pid : ours()) kill(pid, SIGKILL);
  }

  // A picture of the window once sheets have finished sliding in and the frame is painted.
  void shot(const std::string& name) {
    (void)page->waitFor("document.getAnimations().every((a) => a.playState !== 'running' || "
                        "a.effect.getComputedTiming().iterations === Infinity)",
                        5s);
    (void)page->runAsync("requestAnimationFrame(() => requestAnimationFrame(() => done(1)));");
    display->screenshot(kTest, name);
  }

  // Where a failing step was, with what the window showed.
  std::string seen() { return "page shows: " + page->text().substr(0, 1500); }

  // The PC linked and the demo manager signed in through the page's own operations rather than
  // its forms, for flows that start from there; reloaded so the window shows it.
  void claimedAsManager() {
    page->open();
    ASSERT_TRUE(page->waitText("Welcome to Corvane", 30s)) << seen();
    Json r = page->runAsync("corvaneApp.Claim('DEMO-SHOP-1').then(() => corvaneApp.Login('manager@example.com', 'corvane'))"
                            ".then(() => done('ok'), (e) => done(e.message));");
    ASSERT_EQ(r, "ok");
    (void)page->run("location.reload(); return 1;");
    ASSERT_TRUE(page->waitText("Signed in", 30s)) << seen();
  }

  void signIn(const std::string& email, const std::string& password) {
    ASSERT_TRUE(page->waitText("Sign in to connect this PC to your store.", 30s)) << seen();
    auto mail = page->field("Email");
    ASSERT_TRUE(mail) << seen();
    auto go = page->button("Sign in");
    page->type(mail, "  " + email + " ");
    page->type(page->field("Password"), password);
    page->click(go);
    ASSERT_TRUE(page->waitText("Signed in", 30s)) << seen();
    ASSERT_TRUE(page->waitText(email)) << seen();
  }

  void openTab(const std::string& name) {
    auto tab = page->button(name, "nav");
    ASSERT_TRUE(tab) << seen();
    page->click(tab);
    ASSERT_TRUE(page->waitFor("document.querySelector('nav [aria-current=\"page\"]')?.textContent.trim() === " +
                              Json(name).dump()))
        << seen();
  }

  // Opens the customer sheet of the row naming `who`.
  void openCustomer(const std::string& who) {
    ASSERT_NO_FATAL_FAILURE(openTab("Customers"));
    ASSERT_TRUE(page->waitText(who, 30s, "tbody")) << seen();
    Json row = page->run(
        "const r = [...document.querySelectorAll('tbody tr')].find((r) => norm(r.cells[0].textContent).startsWith(arguments[0]));"
        "return r ? r.cells[0] : null;",
        Json::array({who}));
    ASSERT_TRUE(row.is_object()) << seen();
    page->click(e2e::Element{row.begin().value().get<std::string>()});
    ASSERT_TRUE(page->waitFor("document.querySelector('[role=\"dialog\"]')?.getAttribute('aria-label') === " + Json(who).dump()))
        << seen();
    // The visit timeline has answered.
    ASSERT_TRUE(page->waitFor("!document.querySelector('[role=\"dialog\"]').textContent.includes('Loading visits…')")) << seen();
  }

  // The visitor id of a customer, as head office lists it.
  std::string visitorId(const std::string& who) {
    Json r = page->runAsync("window.corvaneApp.Customers(arguments[0], 10).then((l) => done(l), (e) => done(String(e)));",
                            Json::array({who}));
    for (const auto& c : r) {
      if (c.value("full_name", "") == who) return c.value("id", "");
    }
    return "";
  }
};

TEST_F(Page, ShopJoinsSignsInProvesACameraSeesArrivalsAndErasesOnlyAsManager) {
  // First run: the welcome choice, from launch.
  auto started = Clock::now();
  page->open();
  ASSERT_TRUE(page->waitFor("document.readyState === 'complete'", 30s));
  ASSERT_TRUE(page->run("return !!document.getElementById('root');").get<bool>())
      << "the program holds the stand-in page, not the dashboard: the page's build (Node.js and its packages) was missing";
  ASSERT_TRUE(page->waitText("Welcome to Corvane", 30s)) << seen();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  std::cerr << "figure: launch to the first-run screen " << ms << " ms\n";
  shot("first-run");

  // Join the shop with head office's code.
  page->click(page->button("Yes — I have an installation code"));
  ASSERT_TRUE(page->waitText("Join your shop")) << seen();
  auto code = page->field("Installation code");
  ASSERT_TRUE(code);
  EXPECT_TRUE(page->focused(code));
  auto link = page->button("Link this PC");
  page->type(code, "DEMO-");
  EXPECT_FALSE(page->enabled(link)) << "five characters are not a code";
  page->type(code, "SHOP-1");
  EXPECT_TRUE(page->enabled(link));
  page->click(link);

  // Sign-in: a wrong password is told, then the manager signs in.
  ASSERT_TRUE(page->waitText("Sign in to connect this PC to your store.", 30s)) << seen();
  shot("sign-in");
  EXPECT_TRUE(page->focused(page->field("Email")));
  EXPECT_FALSE(page->enabled(page->button("Sign in"))) << "nothing typed yet";
  page->type(page->field("Email"), "manager@example.com");
  page->type(page->field("Password"), "not-it");
  page->click(page->button("Sign in"));
  ASSERT_TRUE(page->css(".error-line")) << seen();
  EXPECT_FALSE(page->text(".error-line").empty());
  page->clear(page->field("Email"));
  page->clear(page->field("Password"));
  ASSERT_NO_FATAL_FAILURE(signIn("manager@example.com", "corvane"));
  EXPECT_TRUE(page->waitText("Demo Shop")) << seen();
  // The claimed PC reaches head office through the broker.
  EXPECT_TRUE(page->waitText("Sending to head office", 60s)) << seen();

  // No camera yet: the checklist leads to the Cameras tab, where the camera is found, tested
  // and added.
  ASSERT_TRUE(page->waitText("Add your camera", 30s)) << seen();
  page->click(page->button("Add camera", ".checklist"));
  ASSERT_TRUE(page->waitText("No cameras yet")) << seen();
  page->click(page->button("Add your first camera"));
  ASSERT_TRUE(page->waitText("Add a camera", 10s, kSheet)) << seen();
  page->click(page->button("Find cameras on this network", kSheet));
  ASSERT_TRUE(page->css("[role=\"dialog\"] .found-row", 30s)) << seen();
  Json found = page->run(
      "const row = document.querySelector('[role=\"dialog\"] .found-row');"
      "return [row, norm(row.querySelector('.mono').textContent)];");
  ASSERT_TRUE(found.is_array()) << seen();
  std::string host = found[1];
  page->click(e2e::Element{found[0].begin().value().get<std::string>()});
  ASSERT_TRUE(page->waitFor("document.querySelector('[role=\"dialog\"] input[placeholder=\"e.g. 192.168.1.20\"]').value === " +
                            Json(host).dump()))
      << seen();
  page->type(page->field("Name", kSheet), "entrance");
  page->type(page->field("Password", kSheet), "s3cret");
  page->click(page->button("Test connection", kSheet));
  ASSERT_TRUE(page->waitText("Connected — ", 30s, kSheet)) << seen();
  shot("camera-sheet");
  page->click(page->button("Add camera", kSheet));
  ASSERT_TRUE(page->waitFor("!document.querySelector('[role=\"dialog\"]')", 30s)) << seen();

  // The walk-past check proves it.
  ASSERT_TRUE(page->waitText("entrance", 30s, "main")) << seen();
  ASSERT_TRUE(page->waitText("Connected", 30s, "main")) << seen();
  page->click(page->button("Check placement", "main"));
  ASSERT_TRUE(page->waitText("Check placement · entrance", 10s, kSheet)) << seen();
  ASSERT_TRUE(page->waitText("Faces recognised on a walk-past.", 60s, kSheet)) << seen();
  ASSERT_TRUE(page->button("Run again", kSheet, 30s)) << seen();
  shot("placement");
  page->click(page->button("Close", kSheet));
  ASSERT_TRUE(page->waitText("Proven", 40s, "main")) << seen();
  shot("cameras");

  // Live: the engine's recognitions arrive as cards.
  ASSERT_NO_FATAL_FAILURE(openTab("Live"));
  ASSERT_TRUE(page->waitFor("document.querySelectorAll('.arrival').length >= 2", 60s)) << seen();
  EXPECT_TRUE(page->waitText("Who just walked in")) << seen();
  EXPECT_TRUE(page->waitText("entrance", 10s, ".arrival")) << seen();
  EXPECT_TRUE(page->waitText("Sending to head office")) << seen();
  shot("arrivals");
  // ...and the same visits reach head office through the broker.
  EXPECT_TRUE(testutil::eventually([&] { return ho.call("GET", "/_sim/visits").size() > 0; }, 60s));

  // A manager erases a customer who asked for it.
  std::string tom = visitorId("Tom Reid");
  ASSERT_FALSE(tom.empty());
  ASSERT_NO_FATAL_FAILURE(openCustomer("Tom Reid"));
  shot("customer-sheet");
  EXPECT_TRUE(page->focused(page->field("Full name", kSheet)));
  page->click(page->button("Erase this customer…", kSheet));
  ASSERT_TRUE(page->waitText("Erase Tom Reid?", 10s, kSheet)) << seen();
  auto erase = page->button("Erase permanently", kSheet);
  auto confirm = page->field("Type Tom Reid to confirm", kSheet);
  ASSERT_TRUE(confirm) << seen();
  page->type(confirm, "tom");
  EXPECT_FALSE(page->enabled(erase));
  page->type(confirm, " REID ");
  EXPECT_TRUE(page->enabled(erase));
  shot("erase-confirm");
  page->click(erase);
  ASSERT_TRUE(page->waitFor("!document.querySelector('[role=\"dialog\"]')", 30s)) << seen();
  EXPECT_TRUE(page->waitFor("!document.querySelector('tbody').textContent.includes('Tom Reid')")) << seen();
  EXPECT_TRUE(visitorId("Tom Reid").empty());

  // Staff may look but not erase: no erase section, and head office refuses the call itself.
  page->click(page->button("Sign out"));
  ASSERT_NO_FATAL_FAILURE(signIn("staff@example.com", "corvane"));
  std::string priya = visitorId("Priya Shah");
  ASSERT_FALSE(priya.empty());
  ASSERT_NO_FATAL_FAILURE(openCustomer("Priya Shah"));
  EXPECT_TRUE(page->waitText("Customer details", 10s, kSheet));
  EXPECT_FALSE(page->text(kSheet).contains("At the customer's request")) << page->text(kSheet);
  EXPECT_FALSE(page->button("Erase this customer…", kSheet, 0ms));
  shot("customer-sheet-staff");
  Json refused = page->runAsync("window.corvaneApp.ForgetCustomer(arguments[0]).then(() => done('erased'), (e) => done(e.message));",
                                Json::array({priya}));
  EXPECT_EQ(refused, "Only a manager can erase a customer.");
  EXPECT_EQ(visitorId("Priya Shah"), priya);
  page->click(page->button("Close", kSheet));
  ASSERT_TRUE(page->waitFor("!document.querySelector('[role=\"dialog\"]')")) << seen();

  // The assistant answers a suggested question, and one typed in, from head office.
  page->click(page->button("Ask Veska"));
  ASSERT_TRUE(page->waitText("Ask me anything about Demo Shop", 10s, ".assistant")) << seen();
  page->click(page->button("Is my shop working right now?", ".assistant"));
  ASSERT_TRUE(page->waitFor("document.querySelectorAll('.turns .bubble-assistant:not(.thinking)').length === 1", 30s)) << seen();
  auto input = page->field("Ask Veska…", ".assistant");
  ASSERT_TRUE(input) << seen();
  page->type(input, "Who came in this morning?\uE007");
  ASSERT_TRUE(page->waitFor("document.querySelectorAll('.turns .bubble-assistant:not(.thinking)').length === 2", 30s)) << seen();
  EXPECT_EQ(page->run("return document.querySelectorAll('.turns .bubble-user').length;"), 2);
  EXPECT_FALSE(page->text(".turns .bubble-assistant .bubble-text").empty());
  shot("assistant");
}

// A manager saves notes and a date of birth for a returning customer, later records a purchase
// for her through the same sheet: head office keeps the notes and the date, and the purchase
// shows in today's figures on Live. Real window, real head-office simulator.
TEST_F(Page, APurchaseKeepsTheDetailsHeadOfficeHoldsAndCountsInTodaysFigures) {
  ASSERT_NO_FATAL_FAILURE(claimedAsManager());
  std::string maria = visitorId("Maria Lopez");
  ASSERT_FALSE(maria.empty());
  auto profile = [&] {
    for (const auto& p : ho.call("GET", "/_sim/profiles")) {
      if (p.value("visitor_id", "") == maria) return p;
    }
    return Json();
  };

  // Notes and a date of birth. What head office holds is read before the sheet opens, so the
  // save keeps what it doesn't change (her gender) without asking.
  const std::string gender = profile().value("gender", "");
  ASSERT_NO_FATAL_FAILURE(openCustomer("Maria Lopez"));
  EXPECT_FALSE(page->css("[role=\"dialog\"] input[type=\"date\"]", 0ms)) << "an empty date field draws today's date";
  page->type(page->field("Day", kSheet), "7");
  page->type(page->field("Month", kSheet), "3");
  page->type(page->field("Year", kSheet), "1985");
  page->type(page->field("Notes", kSheet), "Prefers size M");
  shot("customer-details");
  page->click(page->button("Save", kSheet));
  ASSERT_TRUE(page->waitFor("!document.querySelector('[role=\"dialog\"]')", 30s)) << seen();
  EXPECT_EQ(profile().value("gender", ""), gender) << profile().dump();
  ASSERT_TRUE(testutil::eventually([&] { return profile().value("notes", "") == "Prefers size M"; }, 10s)) << profile().dump();
  EXPECT_EQ(profile().value("date_of_birth", ""), "1985-03-07");

  // Back for a purchase of 12.50 in pounds: only the purchase goes.
  ASSERT_NO_FATAL_FAILURE(openCustomer("Maria Lopez"));
  ASSERT_TRUE(page->waitText("£", 10s, "[role=\"dialog\"] .money")) << page->text(kSheet);  // the shop's currency
  page->type(page->field("Amount", kSheet), "12.50");
  page->type(page->field("Items", kSheet), "scarf");
  shot("customer-purchase");
  page->click(page->button("Save", kSheet));
  ASSERT_TRUE(page->waitFor("!document.querySelector('[role=\"dialog\"]')", 30s)) << seen();
  Json bought = Json::array();
  ASSERT_TRUE(testutil::eventually([&] {
    bought = Json::array();
    for (const auto& p : ho.call("GET", "/_sim/purchases")) {
      if (p.value("visitor_id", "") == maria && p.value("by", "") != "seed") bought.push_back(p);
    }
    return !bought.empty();
  }, 10s));
  ASSERT_EQ(bought.size(), 1u) << bought.dump();
  EXPECT_EQ(bought[0]["amount"], 12.5);
  EXPECT_EQ(bought[0]["items"], Json::array({"scarf"}));
  Json kept = profile();
  EXPECT_EQ(kept.value("notes", ""), "Prefers size M") << kept.dump();
  EXPECT_EQ(kept.value("date_of_birth", ""), "1985-03-07") << kept.dump();
  EXPECT_EQ(kept.value("full_name", ""), "Maria Lopez") << kept.dump();

  // Today's figures on Live, as head office counts them.
  ASSERT_NO_FATAL_FAILURE(openTab("Live"));
  constexpr const char* kToday = "[aria-label=\"Today's figures\"]";
  Json money = page->run("return new Intl.NumberFormat(undefined, {style: 'currency', currency: 'GBP'}).format(12.5);");
  ASSERT_TRUE(page->waitText(money.get<std::string>() + " revenue", 30s, kToday)) << seen();
  Json footfall = page->runAsync(
      "const d = new Date(); const day = [d.getFullYear(), String(d.getMonth() + 1).padStart(2, '0'), "
      "String(d.getDate()).padStart(2, '0')].join('-');"
      "corvaneApp.Footfall(day, day, 'day').then(done, (e) => done(e.message));");
  ASSERT_TRUE(footfall.is_object()) << footfall.dump();
  int64_t visitors = footfall.value("total", int64_t{-1});
  std::string line = page->text(kToday);
  EXPECT_TRUE(line.contains(fmt::format("{} visitor", visitors))) << line;
  EXPECT_TRUE(line.contains(" 1 purchaser ")) << line;
  shot("live-today");

  // Head office not answering: a plain sentence and a way to try again, instead of the figures.
  ho.call("POST", "/_sim/errors", {{"path", "/api/reports/conversion"}, {"status", 503}, {"times", -1}});
  ASSERT_NO_FATAL_FAILURE(openTab("Customers"));
  ASSERT_NO_FATAL_FAILURE(openTab("Live"));
  ASSERT_TRUE(page->waitText("Who just walked in", 10s)) << seen();
  EXPECT_TRUE(page->waitText("Head office could not answer just now.", 30s)) << seen();
  EXPECT_TRUE(page->button("Retry", "main", 5s)) << seen();
  ho.call("DELETE", "/_sim/errors");
}

// Check this PC: a head office whose clock is an hour ahead makes one check fail, the view
// shows it first with its advice, and Copy report puts the plain report on the clipboard.
TEST_F(Page, CheckThisPcShowsAFailedCheckWithItsAdviceAndCopiesTheReport) {
  ASSERT_NO_FATAL_FAILURE(claimedAsManager());
  ho.call("PUT", "/_sim/config", {{"date_offset_seconds", 3600}});

  ASSERT_NO_FATAL_FAILURE(openTab("Check this PC"));
  ASSERT_TRUE(page->waitFor("document.querySelectorAll('.pc-check').length === 15", 40s)) << seen();
  Json first = page->run("const c = document.querySelector('.pc-check'); return [c.dataset.verdict, c.innerText];");
  EXPECT_EQ(first[0], "failed") << first.dump();
  Json clock = page->run(
      "const c = [...document.querySelectorAll('.pc-check')].find((c) => c.querySelector('.pc-check-name').textContent === 'clock');"
      "return [c.dataset.verdict, c.querySelector('.pc-check-found').textContent, c.querySelector('.pc-check-advice')?.textContent ?? ''];");
  EXPECT_EQ(clock[0], "failed") << clock.dump();
  EXPECT_NE(clock[1].get<std::string>().find("behind head office's"), std::string::npos) << clock.dump();
  EXPECT_NE(clock[2].get<std::string>().find("Set this PC's date and time to be set automatically"), std::string::npos) << clock.dump();
  shot("check-this-pc");

  page->click(page->button("Copy report"));
  ASSERT_TRUE(page->waitText("Copied. Paste the report into your message to support.", 10s)) << seen();
  std::string copied = display->clipboardText();
  EXPECT_TRUE(copied.starts_with("Corvane check of this PC, ")) << copied;
  EXPECT_NE(copied.find("\nfailed   clock               this PC's clock is "), std::string::npos) << copied;
  EXPECT_NE(copied.find("-> Set this PC's date and time"), std::string::npos) << copied;
  EXPECT_NE(copied.find("\nok       agent               this Corvane window (process "), std::string::npos) << copied;
}

}  // namespace
}  // namespace corvane
