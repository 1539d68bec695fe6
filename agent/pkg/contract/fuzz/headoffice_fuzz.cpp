// Fuzzes the decoding of head office's answers: every record of the user API and of the agent
// API (the first byte picks one). No input may crash a decoder; whatever a record accepts must write out and read back
// to the same record.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "agent/pkg/contract/headoffice.hpp"
#include "agent/pkg/contract/headoffice_user.hpp"
#include "agent/pkg/core/json.hpp"

namespace {

using namespace corvane;

// The record as its callers decode it (a decoding error is an exception they catch); then
// written and read again, which must neither fail nor change it.
template <class T>
void round_trip(const json::Json& j) {
  T first;
  try {
    first = j.get<T>();
  } catch (const std::exception&) {
    return;
  }
  json::Ordered once;
  to_json(once, first);
  T second = json::parse_or_throw(once.dump()).get<T>();
  json::Ordered twice;
  to_json(twice, second);
  if (once != twice) __builtin_trap();
}

// Records only ever read.
template <class T>
void decode(const json::Json& j) {
  try {
    (void)j.get<T>();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ho = contract::headoffice;
  // The first byte picks the record, the rest is the answer.
  if (size < 1) return 0;
  auto j = json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!j) return 0;
  // Where an answer holds a list, each element is decoded on its own too.
  std::vector<const json::Json*> values = {&*j};
  if (j->is_array()) {
    for (const auto& e : *j) values.push_back(&e);
  }
  using Decoder = void (*)(const json::Json&);
  static constexpr Decoder kRecords[] = {
      round_trip<ho::User>,          round_trip<ho::Session>,       round_trip<ho::Photo>,
      round_trip<ho::SiteHealth>,    round_trip<ho::Visit>,         round_trip<ho::Arrival>,
      round_trip<ho::Customer>,      round_trip<ho::Profile>,       round_trip<ho::RemoteCamera>,
      round_trip<ho::FootfallPoint>, round_trip<ho::FootfallReport>, round_trip<ho::SalesReport>,
      round_trip<ho::AssistantTurn>, round_trip<ho::AssistantAnswer>, round_trip<ho::Desired>,
      decode<ho::ErrorBody>,         decode<ho::Model>,             decode<ho::Bootstrap>,
      decode<ho::Job>,
  };
  Decoder record = kRecords[data[0] % std::size(kRecords)];
  for (const json::Json* v : values) record(*v);
  return 0;
}
