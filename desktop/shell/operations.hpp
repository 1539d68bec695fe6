#pragma once
// What the window and the tray need of the application: its page operations by name.

#include <functional>
#include <map>
#include <string>

#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/json.hpp"

namespace corvane::desktop {

// The page's arguments (a JSON array) to the JSON the page receives; an error fails the call.
using Operation = std::function<Result<json::Json>(const Context& ctx, const json::Json& args)>;
using OperationTable = std::map<std::string, Operation, std::less<>>;

}  // namespace corvane::desktop
