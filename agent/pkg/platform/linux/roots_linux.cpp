/*
 * Supplies an empty list of system root certificates on Linux.
 */
#include "agent/pkg/platform/roots.hpp"

namespace corvane::platform {

std::vector<std::string> system_root_certs() { return {}; }

}  // namespace corvane::platform
