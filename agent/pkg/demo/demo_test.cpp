/*
 * Pins down the bundle format and the reading of its content. The tests seal a small known text
 * through the helper sealed() and open it again with other spellings of the code, a wrong code,
 * cut bundles and altered bytes, matching the exact error texts. Decode is tested on plain JSON
 * without any sealing, including what it keeps when it fails part way. Each test builds its own
 * bundle or content, so they can run in any order.
 */
#include "agent/pkg/demo/demo.hpp"

#include <gtest/gtest.h>

namespace corvane::demo {
namespace {

const std::string kContent = R"({"cameras":[{"id":"door","host":"10.0.0.5","port":0}],"enrol_code":"DEMO-SHOP-1"})";

// Seals with a fresh random nonce, so two calls give different bytes for the same content. The
// tests therefore compare sizes and opened text, never a whole bundle with a stored one.
std::string sealed(std::string_view code = "abcd-efgh ijkl", std::string_view content = kContent) {
  auto b = Seal(code, content);
  EXPECT_TRUE(b);
  return *b;
}

TEST(Demo, NormalisesCodes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abcd-efgh ijkl", "ABCDEFGHIJKL"}, {"ABCDEFGHIJKL", "ABCDEFGHIJKL"}, {" a-b\tc\r\n", "ABC"},
      {"", ""},                           {"ü-x", "üX"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeCode(c.in), c.want) << c.in;
  // Two spellings must give one key, and a change of the last letter alone must give another.
  EXPECT_EQ(keyFor("abcd-efgh ijkl"), keyFor("ABCDEFGHIJKL"));
  EXPECT_NE(keyFor("ABCDEFGHIJKL"), keyFor("ABCDEFGHIJKM"));
}

TEST(Demo, OpensWithAnySpellingOfTheCode) {
  std::string b = sealed();
  ASSERT_TRUE(b.starts_with(kSignature));
  // GCM does not pad, so a bundle is 8 + 12 + 16 = 36 bytes longer than its content: 81 bytes of
  // kContent make 117.
  EXPECT_EQ(b.size(), kSignature.size() + kNonceSize + kContent.size() + kTagSize);
  for (std::string code : {"abcd-efgh ijkl", "ABCDEFGHIJKL", "abcdefghijkl\n"}) {
    auto plain = Open(code, b);
    ASSERT_TRUE(plain) << code << ": " << plain.error().text();
    EXPECT_EQ(*plain, kContent);
  }
}

TEST(Demo, RefusesWhatIsNotAGoodBundle) {
  std::string good = sealed();
  struct Case {
    std::string name, bundle, code, want;
  } cases[] = {
      {"empty", "", "ABCDEFGHIJKL", "not a Corvane demo bundle"},
      {"short", "CVDEMO", "ABCDEFGHIJKL", "not a Corvane demo bundle"},
      {"other file", "PK\x03\x04 and then some more bytes", "ABCDEFGHIJKL", "not a Corvane demo bundle"},
      {"11 bytes after signature", std::string(kSignature) + std::string(11, 'n'), "ABCDEFGHIJKL", "bundle is truncated"},
      {"nonce but no tag", good.substr(0, 8 + 12 + 5), "ABCDEFGHIJKL", "that unlock code does not open this bundle"},
      {"wrong code", good, "ABCDEFGHIJKX", "that unlock code does not open this bundle"},
      {"oversize", std::string(kSignature) + std::string(kMaxBundle, 'x'), "ABCDEFGHIJKL",
       "the demo bundle is larger than 1048576 bytes, so it is not one"},
  };
  // The cases follow the order of the tests in Open. "CVDEMO" is 6 bytes against a signature of 8,
  // 11 bytes are one short of a nonce, and the cut at 8 + 12 + 5 leaves 5 bytes where the tag
  // alone needs 16. The oversize case carries the right signature, as without it the first test
  // would answer.
  for (const auto& c : cases) {
    auto r = Open(c.code, c.bundle);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

TEST(Demo, AnyChangedByteIsCaught) {
  std::string good = sealed();
  for (size_t i = 0; i < good.size(); i++) {
    std::string bad = good;
    // Flipping the lowest bit is certain to change the byte. The loop passes through the
    // signature, nonce, ciphertext and tag in turn.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto r = Open("ABCDEFGHIJKL", bad);
    ASSERT_FALSE(r) << "byte " << i;
    // A changed signature byte is no longer our file at all; anything after it fails to authenticate.
    EXPECT_EQ(r.error().text(), i < kSignature.size() ? "not a Corvane demo bundle"
                                                       : "that unlock code does not open this bundle")
        << "byte " << i;
  }
}

TEST(Demo, DecodesPayloadsAndBareLists) {
  auto full = Decode(R"({"cameras":[{"id":"door","label":"Front door","host":"10.0.0.5","port":8554,
      "path":"/live","username":"u","password":"p","max_width":1280,"extra":1}],
      "enrol_code":"DEMO-SHOP-1","cloud_base":"http://127.0.0.1:9"})");
  // The unknown key "extra" must be ignored, not refused.
  ASSERT_FALSE(full.err) << full.err->text();
  EXPECT_EQ(full.payload, (Payload{{{"door", "Front door", "10.0.0.5", 8554, "/live", "u", "p", 1280}},
                                   "DEMO-SHOP-1",
                                   "http://127.0.0.1:9"}));

  auto bare = Decode(R"([{"id":"a","host":"h1"},{"id":"b","host":"h2","port":554}])");
  ASSERT_FALSE(bare.err);
  ASSERT_EQ(bare.payload.Cameras.size(), 2u);
  EXPECT_EQ(bare.payload.Cameras[1].Port, 554);
  EXPECT_TRUE(bare.payload.EnrolCode.empty());

  // Keys left out when empty, as the engine is sent them.
  json::Ordered cam = Camera{.ID = "a", .Host = "h"};
  // Label and MaxWidth are missing here, while port 0 and the empty texts stay.
  EXPECT_EQ(json::dump(cam), R"({"id":"a","host":"h","port":0,"path":"","username":"","password":""})");
  EXPECT_EQ(json::dump(json::Ordered(Payload{})), "{}");
}

TEST(Demo, ReportsContentThatDoesNotParse) {
  struct Case {
    std::string name, content;
  } cases[] = {
      {"not json", "cameras: door"},
      {"trailing junk", R"({"cameras":[]} x)"},
      {"wrong type", R"({"cameras":[{"id":"a","port":"554"}]})"},
      {"cameras not a list", R"({"cameras":{"id":"a"}})"},
      {"a list of numbers", "[1,2]"},
      {"a string", R"("door")"},
      {"deeply nested", std::string(5000, '[') + std::string(5000, ']')},
      {"deep inside an object", R"({"cameras":[{"id":"a","label":)" + std::string(100, '[') + std::string(100, ']') + "}]}"},
      {"deep under an unknown key", R"({"cameras":[],"x":)" + std::string(100, '[') + std::string(100, ']') + "}"},
  };
  // The last case nests under a key that Decode never reads, so the refusal has to come from the
  // parser's limit on depth and not from from_json.
  for (const auto& c : cases) EXPECT_TRUE(Decode(c.content).err) << c.name;

  // What was read before the fault is kept beside the error.
  auto partial = Decode(R"([{"id":"a","host":"h"},{"id":"b","port":"x"}])");
  // The second camera fails on its port, which is text, after its id was read; it must not show up
  // half filled.
  ASSERT_TRUE(partial.err);
  ASSERT_EQ(partial.payload.Cameras.size(), 1u);
  EXPECT_EQ(partial.payload.Cameras[0].ID, "a");
}

}  // namespace
}  // namespace corvane::demo
