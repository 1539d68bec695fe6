#pragma once
// URL escaping for the pieces callers put into paths and queries.

#include <string>
#include <string_view>

namespace corvane::net {

// One path segment: everything but unreserved characters and the sub-delimiters a segment
// may hold is %-escaped, "/" included.
std::string escape_path_segment(std::string_view s);
// One query component: spaces become "+", everything but unreserved characters is %-escaped.
std::string escape_query(std::string_view s);

}  // namespace corvane::net
