#pragma once
// Face embeddings of recognised visitors, as the engine gives them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/config/creds.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/net/http_client.hpp"

namespace corvane::bridge {

// One identity's face embedding and the name of the model that made it.
struct FaceEmbedding {
  std::vector<float> Vector;
  std::string Model;
  bool operator==(const FaceEmbedding&) const = default;
};

// A source of face embeddings.
class Embeddings {
 public:
  virtual ~Embeddings() = default;
  [[nodiscard]] virtual Result<FaceEmbedding> Embedding(const Context& ctx, std::int64_t identity) = 0;
};

// The overall time limit of one embedding request.
inline constexpr std::chrono::seconds kEmbeddingTimeout{10};
// The most of an embedding answer that is read.
inline constexpr std::size_t kEmbeddingBodyLimit = 1 << 20;

// Embeddings asked of the engine, one request each, no cache (the bridge caches).
// Holds no mutable state: may be used from several threads at once.
class EngineEmbeddings final : public Embeddings {
 public:
  // `base` loses its trailing "/"; the client gets a 10 s overall limit per request.
  EngineEmbeddings(std::string_view base, std::string user, std::string password);

  // GET <Base>/api/identities/<identity>/embedding, with basic authentication when a user
  // name is known.
  [[nodiscard]] Result<FaceEmbedding> Embedding(const Context& ctx, std::int64_t identity) override;

  std::string Base;
  std::string User;
  std::string Password;
  // When set, its credentials are used instead of User and Password, and a 401 is repeated
  // once with credentials the engine has written since.
  std::shared_ptr<config::Creds> Creds;
  net::HttpClient Client;
};

// Decodes an engine embedding answer: {"model": text, "embedding": [numbers]}. Numbers must
// fit a 32-bit float; an empty or missing list is "engine returned an empty embedding".
[[nodiscard]] Result<FaceEmbedding> DecodeEmbedding(std::string_view body);

}  // namespace corvane::bridge
