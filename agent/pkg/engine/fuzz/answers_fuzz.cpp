// Fuzzes the decoding of the engine's answers (health, statistics, cameras, camera tests,
// events, and the identities, sightings and other lists passed through as JSON) and of a face
// embedding (the first byte picks one): no input may crash a decoder, and what a camera record accepts must write out and
// read back unchanged.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/pkg/bridge/embeddings.hpp"
#include "agent/pkg/contract/engine.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/engine/supervisor.hpp"

namespace {

using namespace corvane;

template <class T>
void decode(const json::Json& j) {
  try {
    (void)j.get<T>();
  } catch (const std::exception&) {
  }
}

template <class T>
void round_trip(const json::Json& j) {
  T first;
  try {
    first = j.get<T>();
  } catch (const std::exception&) {
    return;
  }
  json::Ordered out;
  to_json(out, first);
  T second = json::parse_or_throw(out.dump()).get<T>();
  if (!(first == second)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the answer, the rest is its body.
  if (size < 1) return 0;
  const uint8_t which = data[0] % 6;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (which == 0) {
    if (auto e = bridge::DecodeEmbedding(body)) {
      if (e->Vector.empty()) __builtin_trap();
      for (float f : e->Vector) {
        if (!std::isfinite(f)) __builtin_trap();
      }
    }
    return 0;
  }
  // As the engine client reads an answer: its first value.
  auto j = json::parse_prefix(body);
  if (!j) return 0;
  (void)j->dump();
  std::vector<const json::Json*> values = {&*j};
  if (j->is_array()) {
    for (const auto& e : *j) values.push_back(&e);
  }
  for (const json::Json* v : values) {
    switch (which) {
      case 1:
        decode<engine::Health>(*v);
        break;
      case 2:
        try {
          auto stats = v->get<engine::Stats>();
          (void)stats.WorstBelowGate();
        } catch (const std::exception&) {
        }
        break;
      case 3:
        decode<contract::engine::Event>(*v);
        break;
      case 4:
        round_trip<contract::engine::Local>(*v);
        break;
      default:
        round_trip<contract::engine::TestResult>(*v);
    }
  }
  return 0;
}
