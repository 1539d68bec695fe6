/*
 * Asks the engine over HTTP for one identity's face vector and turns the JSON answer into floats.
 * Embedding builds a request, sends it with a cap on the answer's size and hands a 200 body to
 * DecodeEmbedding, while other statuses end as errors unless newer credentials can answer a 401.
 * The decoder needs no network and reports bad JSON through the same Result type.
 */
#include "agent/pkg/bridge/embeddings.hpp"

#include <cmath>

#include "agent/pkg/contract/engine.hpp"
#include "agent/pkg/core/json.hpp"
#include "agent/pkg/core/text.hpp"

namespace corvane::bridge {

EngineEmbeddings::EngineEmbeddings(std::string_view base, std::string user, std::string password)
    : Base(trim_right(base, '/')),
      User(std::move(user)),
      Password(std::move(password)),
      Client(net::ClientOptions{.timeout = kEmbeddingTimeout}) {}

Result<FaceEmbedding> EngineEmbeddings::Embedding(const Context& ctx, std::int64_t identity) {
  for (;;) {
    // Read inside the loop, so that a repeat after Refresh() sends the new pair and not the one
    // just rejected.
    auto [user, password] = Creds ? Creds->Get() : config::UserPass{User, Password};
    net::Request req{.url = Base + contract::engine::Embedding(identity)};
    if (!user.empty()) req.basic = net::BasicAuth{user, password};
    auto r = Client.send(ctx, req, kEmbeddingBodyLimit);
    if (!r) return fail(r.error());
    // Credentials the engine wrote after the pipeline was built are taken up once.
    if (r->status == 401 && Creds && Creds->Refresh()) continue;
    if (r->status != 200) return failf("engine returned {}", r->status_line);
    return DecodeEmbedding(r->body);
  }
}

Result<FaceEmbedding> DecodeEmbedding(std::string_view body) {
  FaceEmbedding out;
  try {
    json::Json j = json::parse_or_throw(body);
    // A null answer passes here, leaves Vector empty and ends in the empty-embedding error below.
    if (!j.is_null() && !j.is_object()) return failf("cannot read {} as an embedding answer", j.type_name());
    if (j.is_object()) {
      json::read(j, "model", out.Model);
      if (auto it = j.find("embedding"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) return failf("cannot read {} as an embedding", it->type_name());
        out.Vector.reserve(it->size());
        for (const auto& v : *it) {
          if (!v.is_number()) return failf("cannot read {} as an embedding value", v.type_name());
          double d = v.get<double>();
          auto f = static_cast<float>(d);
          // Checked after narrowing: 1e39 is finite as a double and only becomes infinite as a
          // float.
          if (!std::isfinite(f)) return failf("embedding value {} does not fit a 32-bit float", json::dump(v));
          out.Vector.push_back(f);
        }
      }
    }
  } catch (const std::exception& e) {
    return fail(Error(json::exception_text(e)));
  }
  if (out.Vector.empty()) return failf("engine returned an empty embedding");
  return out;
}

}  // namespace corvane::bridge
