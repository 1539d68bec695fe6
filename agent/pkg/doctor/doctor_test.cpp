/*
 * Pins down the date parser and the report's derived forms on hand-built input; the checks
 * themselves never run, so no engine, broker or network is needed.
 */
#include "agent/pkg/doctor/doctor.hpp"

#include <gtest/gtest.h>

namespace corvane::doctor {
namespace {

TEST(Doctor, HTTPDates) {
  auto t = parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(t);
  EXPECT_EQ(format_rfc3339(*t), "1994-11-06T08:49:37Z");
  // The 31 Feb and 25:49:37 cases have the right layout but name no real time, so matching the
  // shape alone is not enough.
  for (std::string_view bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
                               "Sun, 06 Nox 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT"}) {
    EXPECT_FALSE(parseHTTPDate(bad)) << bad;
  }
}

TEST(Doctor, ReportFormsKeepTheOrderAndPutTheWorstFirst) {
  Report r;
  r.At = SysTime(std::chrono::seconds(1'800'000'000));
  // The failed check comes last on purpose, so a Worst() that kept the report order would be
  // caught.
  r.Checks = {{"settings", Verdict::Ok, "claimed", ""},
              {"engine", Verdict::Warning, "restarted", "Wait."},
              {"cameras", Verdict::Skipped, "the engine does not answer", ""},
              {"broker sign-in", Verdict::Failed, "refused", "Link again."}};
  EXPECT_TRUE(r.Failed());
  std::vector<std::string> order;
  for (const auto& c : r.Worst()) order.push_back(c.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"broker sign-in", "engine", "settings", "cameras"}));
  // Text() keeps the report order. Advice is indented 25 columns, 9 for the verdict and 16 for the
  // name, to line up under what was found.
  EXPECT_EQ(r.Text(),
            "Corvane check of this PC, 2027-01-15 08:00 UTC\n"
            "ok       settings        claimed\n"
            "warning  engine          restarted\n"
            "                         -> Wait.\n"
            "skipped  cameras         the engine does not answer\n"
            "failed   broker sign-in  refused\n"
            "                         -> Link again.\n");
  auto j = r.JSON();
  EXPECT_EQ(j["failed"], true);
  EXPECT_EQ(j["checks"][3]["verdict"], "failed");
  EXPECT_EQ(j["checks"][3]["advice"], "Link again.");
  // With the only failure downgraded, Failed() must follow the current verdicts, and warnings do
  // not count.
  r.Checks[3].Verdict = Verdict::Warning;
  EXPECT_FALSE(r.Failed());
}

}  // namespace
}  // namespace corvane::doctor
