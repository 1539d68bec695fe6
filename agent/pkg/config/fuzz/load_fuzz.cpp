// Fuzzes the settings decoder: it must never crash, and whatever it accepts must survive
// a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/pkg/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Config first = Defaults();
  if (decode(text, first)) return 0;
  Config second = Defaults();
  if (auto err = decode(encode(first), second)) std::abort();
  if (!(first == second)) std::abort();
  return 0;
}
