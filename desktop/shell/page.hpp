#pragma once
// What both window shells serve: the page's files, its content policy and the script that
// publishes `window.corvaneApp`, and the checks on a call the page makes.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/json.hpp"
#include "desktop/shell/operations.hpp"

namespace corvane::desktop::shell {

inline constexpr size_t kMaxMessage = 1u << 20;  // the largest call the page may send

// The content security policy of the page.
[[nodiscard]] std::string contentPolicy(std::string_view picture_origin);
// The script that publishes `window.corvaneApp` through WebKit's script messages.
[[nodiscard]] std::string bridgeScript(const OperationTable& ops);
// The same through HTTP: each call is a POST of the message to "call" beside the page, and
// requests to show one of the page's views arrive by waiting on "events".
[[nodiscard]] std::string httpBridgeScript(const OperationTable& ops);
// One bridge message: {"op": name, "args": [...]}, checked against the table and its size.
struct Call {
  std::string op;
  json::Json args;
};
[[nodiscard]] Result<Call> parseCall(std::string_view message, const OperationTable& ops);
// The languages the view prefers, from the session's regional settings (LC_ALL, else LC_TIME,
// else LANG, then LANG when it differs), as BCP 47 tags: "en_GB.UTF-8" gives "en-GB". The page
// formats dates, times and amounts in the first. "C" and "POSIX" name no language.
[[nodiscard]] std::vector<std::string> preferredLanguages(const std::function<std::string(const char*)>& env);
// The page's file for a request path ("/" is index.html), with its media type.
struct Asset {
  std::string_view bytes;
  std::string type;
};
[[nodiscard]] const Asset* findAsset(std::string_view path);

}  // namespace corvane::desktop::shell
