/*
 * Turns the table of operations into a script the page can call and checks what comes back from
 * it. Both bridge scripts come from one template and differ in how a message travels: WebKit's
 * message handler or an HTTP POST. Either way the page sends {"op", "args"}, which parseCall
 * checks against the same table, and gets back JSON text holding "result" or "error". Beside that
 * stand lookups that keep no state but one table of page files, built at first use.
 */
#include "desktop/shell/page.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "agent/pkg/core/text.hpp"

// The page's files, compiled in by the build.
const std::vector<std::pair<std::string_view, std::string_view>>& corvane_page_files();

namespace corvane::desktop::shell {

namespace {

// Matches the end of the name with case kept, so "app.js" is a script but "app.JS" falls through
// to application/octet-stream. A new kind of page file needs a line here, as a browser told not to
// sniff refuses a script of the wrong type.
std::string mediaType(std::string_view path) {
  auto ends = [&](std::string_view s) { return path.ends_with(s); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json") || ends(".map")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".webp")) return "image/webp";
  return "application/octet-stream";
}

}  // namespace

std::string contentPolicy(std::string_view picture_origin) {
  std::string img = "'self' data:";
  if (!picture_origin.empty()) img += " http://" + std::string(picture_origin);
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src {}; connect-src 'self'; "
      "font-src 'self' data:; media-src 'none'; object-src 'none'; frame-src 'none'; worker-src 'none'; "
      "base-uri 'none'; form-action 'none'",
      img);
}

namespace {

// `window.corvaneApp` with one asynchronous function per operation, each sending its call
// through `post` (a message in, the answer's text out); `after` runs once it is published.
std::string appScript(const OperationTable& ops, std::string_view post, std::string_view after) {
  // The names go in as a JSON array, which is also a JavaScript literal, so quoting is left to the
  // JSON writer. Doubled braces in the template are fmt's escape for single ones.
  json::Json names = json::Json::array();
  for (const auto& [name, fn] : ops) names.push_back(name);
  return fmt::format(R"JS((() => {{
  {}
  const app = {{}};
  for (const name of {}) {{
    app[name] = async (...args) => {{
      const answer = JSON.parse(await post(JSON.stringify({{ op: name, args }})));
      if ("error" in answer) throw new Error(answer.error);
      return answer.result;
    }};
  }}
  Object.defineProperty(window, "corvaneApp", {{ value: Object.freeze(app), writable: false, configurable: false }});
{}}})();)JS",
                     post, json::dump(names), after);
}

}  // namespace

// The bind matters: the template calls `post` as a plain function, and WebKit's postMessage would
// lose its `this`.
std::string bridgeScript(const OperationTable& ops) {
  return appScript(ops,
                   "const post = window.webkit.messageHandlers.corvane.postMessage.bind(window.webkit.messageHandlers.corvane);",
                   "");
}

// "call" and "events" are relative, so they resolve inside the page's own folder. A 200 or 204 is
// followed at once by the next request; another status or a failed fetch waits five seconds first,
// so a server that is gone is not asked in a tight loop.
std::string httpBridgeScript(const OperationTable& ops) {
  return appScript(ops, R"JS(const post = async (message) => {
    const r = await fetch("call", { method: "POST", headers: { "Content-Type": "application/json" }, body: message, cache: "no-store" });
    return r.text();
  };)JS",
                   R"JS(  // The program asks for a view (the tray's "Check this PC") by answering a waiting request.
  const listen = async () => {
    for (;;) {
      try {
        const r = await fetch("events", { cache: "no-store" });
        if (r.status === 200) {
          const view = await r.text();
          if (view) window.dispatchEvent(new CustomEvent("corvane-view", { detail: view }));
        } else if (r.status !== 204) {
          await new Promise((done) => setTimeout(done, 5000));
        }
      } catch {
        await new Promise((done) => setTimeout(done, 5000));
      }
    }
  };
  listen();
)JS");
}

Result<Call> parseCall(std::string_view message, const OperationTable& ops) {
  // Checked before parsing, so an oversized message costs no parse; exactly kMaxMessage bytes
  // still pass.
  if (message.size() > kMaxMessage) return failf("call too large");
  auto j = json::parse(message);
  if (!j) return failf("bad call: {}", j.error().text());
  if (!j->is_object()) return failf("bad call");
  auto op = j->find("op");
  auto args = j->find("args");
  if (op == j->end() || !op->is_string()) return failf("bad call: no operation");
  std::string name = op->get<std::string>();
  if (!ops.contains(name)) return failf("unknown operation {}", quote(name));
  // Missing arguments count as an empty list, but an explicit null is not an array and is refused
  // below.
  json::Json a = args == j->end() ? json::Json::array() : *args;
  if (!a.is_array()) return failf("bad call: arguments must be a list");
  return Call{std::move(name), std::move(a)};
}

std::vector<std::string> preferredLanguages(const std::function<std::string(const char*)>& env) {
  auto tag = [](std::string v) -> std::string {
    // Cuts the encoding and modifier: "de_DE@euro" becomes "de_DE", then "de-DE" below.
    v = v.substr(0, v.find_first_of(".@"));
    if (v.empty() || v == "C" || v == "POSIX") return "";
    // Only letters and one separator: anything else is not a locale name.
    for (char& c : v) {
      if (c == '_') c = '-';
      else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return "";
    }
    return v;
  };
  std::vector<std::string> out;
  auto add = [&](const std::string& t) {
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  std::string formats;
  // The first variable that is set wins even if it names no language: LC_ALL=C with
  // LANG=de_DE.UTF-8 stops at "C", which adds nothing, and LANG then gives "de-DE".
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    formats = env(name);
    if (!formats.empty()) break;
  }
  add(tag(formats));
  add(tag(env("LANG")));
  return out;
}

const Asset* findAsset(std::string_view path) {
  // Built once, on the first call, and not changed afterwards, so the pointers handed out stay
  // valid between calls. Keys carry a leading slash to match request paths exactly.
  static const auto assets = [] {
    std::map<std::string, Asset, std::less<>> m;
    for (const auto& [name, bytes] : corvane_page_files()) m.emplace("/" + std::string(name), Asset{bytes, mediaType(name)});
    return m;
  }();
  if (path.empty() || path == "/") path = "/index.html";
  auto it = assets.find(path);
  if (it == assets.end()) return nullptr;
  return &it->second;
}

}  // namespace corvane::desktop::shell
