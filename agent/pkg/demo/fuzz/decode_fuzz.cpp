// Fuzzes the demo bundle reader. Bundles are opened with the fuzzing code (the seed corpus
// holds bundles sealed with it); anything else is decoded as bundle content directly, since
// the cipher lets almost no changed bundle through to the decoder. Neither may crash, and
// whatever decodes must survive a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/pkg/demo/demo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::demo;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string content(in);
  if (in.starts_with(kSignature)) {
    auto plain = Open("FUZZ-CODE", in);
    if (!plain) return 0;
    content = *plain;
  }
  auto first = Decode(content);
  if (first.err) return 0;
  std::string again = corvane::json::dump(corvane::json::Ordered(first.payload));
  auto second = Decode(again);
  if (second.err || !(second.payload == first.payload)) std::abort();
  return 0;
}
