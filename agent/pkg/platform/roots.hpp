#pragma once
// Trusted root certificates where the system keeps them in a store of its own.

#include <string>
#include <vector>

namespace corvane::platform {

// The system store's trusted roots, DER-encoded each (Windows); empty where OpenSSL's default
// paths hold them.
[[nodiscard]] std::vector<std::string> system_root_certs();

}  // namespace corvane::platform
