/*
 * Checks the tray's icon bytes, its status wording and its refresh logic. The icon tests build
 * small pictures and read the encoded bytes or single pixels back. A table feeds status objects to
 * describe() and compares tone and text. The tray tests put lambdas in an OperationTable in place
 * of the engine, so an answer travels from a lambda through the refresh into view(). Those lambdas
 * run on several threads and share the test's locals by reference, under a mutex or as an atomic.
 */
#include "desktop/tray/tray.hpp"

#include <condition_variable>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "agent/pkg/testutil/testutil.hpp"
#include "desktop/tray/describe.hpp"
#include "desktop/tray/icon.hpp"

namespace corvane::desktop::tray {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Works from the highest byte down, so the byte at `at` ends up lowest: A8 10 00 00 gives 0x10A8,
// which is 4264. Without the unsigned cast a signed char A8 would be sign-extended and fill the
// upper bits with ones.
uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
uint16_t le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

TEST(Icon, ICOContainerAndDot) {
  Image img(32, 32);
  img.set(0, 31, {1, 2, 3, 4});  // bottom-left
  img.set(31, 0, {9, 9, 9, 9});  // top-right
  std::string ico = encodeICO(img);
  // 22 bytes of directory, 40 of bitmap header, 32 x 32 x 4 = 4096 of colour and 128 of mask make
  // 4286. It is an ASSERT because the reads below index into that length.
  ASSERT_EQ(ico.size(), 4286u);
  // The 4264 at offset 14 leaves out only the 22 directory bytes; the 4224 at 42 leaves out the
  // 40-byte header too. The height at 30 is 64 because an icon's header counts colour and mask
  // rows together.
  struct Field {
    size_t at;
    int size;
    uint32_t want;
  } fields[] = {{0, 2, 0},  {2, 2, 1},  {4, 2, 1},  {14, 4, 4264}, {18, 4, 22}, {22, 4, 40}, {26, 4, 32},
                {30, 4, 64}, {34, 2, 1}, {36, 2, 32}, {38, 4, 0},   {42, 4, 4224}, {46, 4, 0}, {58, 4, 0}};
  for (const auto& f : fields) {
    EXPECT_EQ(f.size == 2 ? le16(ico, f.at) : le32(ico, f.at), f.want) << "offset " << f.at;
  }
  EXPECT_EQ(static_cast<unsigned char>(ico[6]), 32);
  EXPECT_EQ(static_cast<unsigned char>(ico[7]), 32);
  // The first pixel written is the bottom-left one, as blue, green, red, alpha.
  EXPECT_EQ(ico.substr(62, 4), std::string("\x03\x02\x01\x04", 4));
  // Rows are stored bottom-up, so the last four colour bytes, at offset 4154, are the top-right
  // pixel.
  EXPECT_EQ(ico.substr(62 + 4096 - 4, 4), std::string("\x09\x09\x09\x09", 4));
  EXPECT_EQ(ico.substr(62 + 4096), std::string(128, '\0'));

  // The dot: centre in the tone's colour, ring around it, the far corner untouched.
  Image t = trayImage(Image(32, 32), toneColour("ok"));
  EXPECT_EQ(t.at(25, 25), (Colour{46, 158, 96, 255}));
  EXPECT_EQ(t.at(25, 20), kRing);  // d² = 30.5
  EXPECT_EQ(t.at(0, 0), (Colour{}));
  EXPECT_EQ(blend({0, 0, 0, 0}, kRing, 255), (Colour{17, 20, 24, 255}));
  EXPECT_EQ(blend({100, 100, 100, 255}, kRing, 0), (Colour{100, 100, 100, 255}));
  EXPECT_EQ(iconFor("warn").size(), 4286u);
  EXPECT_NE(iconFor("warn"), iconFor("error"));
}

TEST(Icon, LogoReductionAndNarrowOrBrokenPictures) {
  // The compiled-in logo reduces to something visible.
  const Image& l = logo();
  ASSERT_EQ(l.w, 32);
  int opaque = 0;
  for (int y = 0; y < 32; y++) {
    for (int x = 0; x < 32; x++) opaque += l.at(x, y).a > 0;
  }
  // At least 501 of the 1024 pixels must have some alpha, so a logo that failed to decode and came
  // out transparent is caught.
  EXPECT_GT(opaque, 500);
  // A 16-pixel picture is taken as it is instead of dividing by zero; junk is transparent.
  Image small(16, 16);
  for (int y = 0; y < 16; y++) {
    for (int x = 0; x < 16; x++) small.set(x, y, {255, 0, 0, 255});
  }
  Image r = reduceLogo(encodePNG(small));
  EXPECT_EQ(r.at(3, 3), (Colour{255, 0, 0, 255}));
  // Outside the 16 x 16 source, which sits unscaled in the top-left corner.
  EXPECT_EQ(r.at(20, 20), (Colour{}));
  Image junk = reduceLogo("not a png");
  EXPECT_EQ(junk.w, 32);
  EXPECT_EQ(junk.at(5, 5), (Colour{}));
}

TEST(Describe, Table) {
  std::string hundred(100, 'x');
  std::string accented = std::string(59, 'a') + "é and more";  // "é" straddles byte 60
  // Only the first line of an error is shown, cut to 60 bytes, with an ellipsis when that line was
  // too long. With cameras, all live gives "ok", some live "warn" and none live "error"; a missing
  // state counts as stopped.
  struct Case {
    Json status;
    std::string tone, text;
  } cases[] = {
      {{{"state", "stopped"}}, "stopped", "Stopped"},
      {Json::object(), "stopped", "Stopped"},
      {{{"state", "failed"}, {"error", "exit status 1\nTraceback\nmore"}}, "error", "Not running — exit status 1"},
      {{{"state", "failed"}, {"error", hundred}}, "error", "Not running — " + std::string(60, 'x') + "…"},
      {{{"state", "failed"}, {"error", accented}}, "error", "Not running — " + std::string(59, 'a') + "…"},
      {{{"state", "failed"}, {"error", "short"}}, "error", "Not running — short"},
      {{{"state", "backoff"}, {"restarts", 3}}, "error", "Restarting (3 attempts)"},
      {{{"state", "running"}, {"reachable", false}, {"progress", {{"what", "recognition model"}, {"percent", 42}}}},
       "warn", "Downloading recognition model… 42%"},
      {{{"state", "running"}, {"reachable", false}}, "warn", "Starting…"},
      {{{"state", "running"}, {"reachable", true}}, "warn", "Running — no cameras configured"},
      {{{"state", "running"}, {"reachable", true}, {"cameras", {{"a", true}, {"b", true}, {"c", false}}}}, "warn",
       "2 of 3 cameras live"},
      {{{"state", "running"}, {"reachable", true}, {"cameras", {{"a", true}}}}, "ok", "Watching 1 camera"},
      {{{"state", "running"}, {"reachable", true}, {"cameras", {{"a", true}, {"b", true}}}}, "ok", "Watching 2 cameras"},
      {{{"state", "running"}, {"reachable", true}, {"cameras", {{"a", false}, {"b", false}}}}, "error",
       "No camera connected (0 of 2)"},
  };
  for (const auto& c : cases) {
    auto d = describe(c.status);
    EXPECT_EQ(d.tone, c.tone) << c.status.dump();
    EXPECT_EQ(d.text, c.text) << c.status.dump();
  }
  // The euro sign takes bytes 2 to 4, so a limit of 3 would split it and the whole character is
  // dropped; a limit of 5 fits exactly.
  EXPECT_EQ(cutUTF8("ab\xe2\x82\xac", 3), "ab");
  EXPECT_EQ(cutUTF8("ab\xe2\x82\xac", 5), "ab\xe2\x82\xac");
}

// A refresh that started first but answered last must not cover the newer state.
TEST(Tray, OlderPollNeverOverwritesNewerStatus) {
  // With this set, start() on Windows returns before it creates a window or the polling task, so
  // no timed refresh disturbs the call count.
  testutil::ScopedEnv off("CORVANE_NO_TRAY", "1");
  std::mutex mu;
  std::condition_variable_any cv;
  int calls = 0;
  bool newer_done = false;
  OperationTable ops;
  ops["EngineStatus"] = [&](const Context&, const Json&) -> Result<Json> {
    std::unique_lock lock(mu);
    int n = ++calls;
    if (n == 1) {
      // The slow, older answer: the engine was still stopped when it was asked.
      cv.wait(lock, [&] { return newer_done; });
      return Json{{"state", "stopped"}};
    }
    return Json{{"state", "running"}, {"reachable", true}, {"cameras", {{"door", true}}}};
  };
  Tray tray(ops, Hooks{});
  tray.start(Context::background());
  std::jthread older([&] { tray.refresh(); });
  // The second refresh may begin only once the first is inside the lambda; otherwise the two could
  // swap roles. Waiting on cv releases mu, which lets this check and the second call in.
  ASSERT_TRUE(testutil::eventually([&] {
    std::lock_guard lock(mu);
    return calls == 1;
  }));
  // Has to finish while the first refresh is still blocked, since newer_done is set only
  // afterwards.
  tray.refresh();
  {
    std::lock_guard lock(mu);
    newer_done = true;
  }
  cv.notify_all();
  // The late "stopped" answer must have been handled before the view is read, or the test would
  // prove nothing.
  older.join();
  View v = tray.view();
  EXPECT_EQ(v.status.text, "Watching 1 camera");
  EXPECT_EQ(v.tooltip, "Corvane — Watching 1 camera");
  EXPECT_FALSE(v.startEnabled);
  EXPECT_TRUE(v.stopEnabled);
  // Two answers came back but one was applied: the older was dropped, not drawn and then
  // corrected.
  EXPECT_EQ(v.applied, 1u);
}

TEST(Tray, StartAndStopActionsRunOffTheCallerAndRefresh) {
  testutil::ScopedEnv off("CORVANE_NO_TRAY", "1");
  std::atomic<bool> running{false};
  OperationTable ops;
  ops["EngineStatus"] = [&](const Context&, const Json&) -> Result<Json> {
    return Json{{"state", running ? "running" : "stopped"}, {"reachable", running.load()}};
  };
  ops["StartEngine"] = [&](const Context&, const Json&) -> Result<Json> {
    std::this_thread::sleep_for(200ms);  // a slow start must not hold the menu
    running = true;
    return Json::object();
  };
  ops["StopEngine"] = [&](const Context&, const Json&) -> Result<Json> {
    running = false;
    return Json::object();
  };
  Tray tray(ops, Hooks{});
  auto before = std::chrono::steady_clock::now();
  tray.startEngine();
  // The start lambda sleeps 200 ms, so running it on the calling thread would exceed this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 150ms);
  // tray.start() is not called in this test, so there is no polling and the new text has to come
  // from the refresh that follows the action.
  EXPECT_TRUE(testutil::eventually([&] { return tray.view().status.text == "Running — no cameras configured"; }));
  EXPECT_FALSE(tray.view().startEnabled);
  tray.stopEngine();
  EXPECT_TRUE(testutil::eventually([&] { return tray.view().status.text == "Stopped"; }));
  EXPECT_TRUE(tray.view().startEnabled);
  EXPECT_FALSE(tray.view().stopEnabled);
  tray.stop();
}

}  // namespace
}  // namespace corvane::desktop::tray
