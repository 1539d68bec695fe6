// The page's loopback server as other pages and programs of the PC meet it: without the key,
// under another host name, from another origin or as a form post, nothing is read and no
// operation runs; the page itself gets its files, its bridge and its calls' answers.

#include "desktop/shell/page_server.hpp"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "agent/pkg/net/http_client.hpp"
#include "desktop/shell/page.hpp"

namespace corvane::desktop::shell {
namespace {

using namespace std::chrono_literals;

// A running server with two operations and a client to reach it. `ops` is declared before `page`
// because the server keeps a reference to the table, which must be built first and destroyed last.
struct Fixture {
  // Counts the runs of Echo, so a test can tell a refused call from one that ran. Atomic because
  // the server's workers raise it while the test reads it.
  std::atomic<int> runs{0};
  OperationTable ops{{"Echo",
                      [this](const Context&, const json::Json& args) -> Result<json::Json> {
                        runs++;
                        return args;
                      }},
                     {"Fails", [](const Context&, const json::Json&) -> Result<json::Json> { return failf("no engine"); }}};
  // This picture address merely has to appear in the policy; no test here connects to it.
  PageServer page{ops, "127.0.0.1:9"};
  net::HttpClient http;
  std::string key;

  Fixture() {
    EXPECT_TRUE(page.start());
    std::string url = page.url();
    key = url.substr(page.origin().size() + 1, 32);
  }
  // A request that gets no answer marks the test failed and yields a default response, so the
  // remaining checks still run.
  net::Response send(std::string method, std::string path, net::Headers headers, std::string body = {}) {
    auto r = http.send(Context::background(),
                       net::Request{.method = std::move(method), .url = page.origin() + path, .headers = std::move(headers), .body = std::move(body)});
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : net::Response{};
  }
  // The headers that a call from the page itself carries; both are needed to get past the
  // screening of "call".
  net::Headers own(net::Headers more = {}) {
    more.emplace_back("Origin", page.origin());
    more.emplace_back("Content-Type", "application/json");
    return more;
  }
};

TEST(PageServer, ServesThePageWithItsBridgeAndAnswersItsCalls) {
  Fixture f;
  // Without this the calls below would be held until start-up finished.
  f.page.setReady(Context::background());
  EXPECT_TRUE(f.page.url().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(f.key.size(), 32u);

  auto index = f.send("GET", "/" + f.key + "/", {});
  EXPECT_EQ(index.status, 200);
  EXPECT_TRUE(index.header("Content-Type").starts_with("text/html"));
  // The stored page has to come back with the bridge tag put in.
  EXPECT_NE(index.body.find("<script src=\"bridge.js\"></script>"), std::string::npos) << index.body.substr(0, 300);
  EXPECT_NE(index.header("Content-Security-Policy").find("img-src 'self' data: http://127.0.0.1:9"), std::string::npos);
  EXPECT_NE(index.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  // An absent header reads as empty: no other origin is granted access to the answer.
  EXPECT_EQ(index.header("Access-Control-Allow-Origin"), "");

  auto bridge = f.send("GET", "/" + f.key + "/bridge.js", {{"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(bridge.status, 200);
  EXPECT_NE(bridge.body.find("\"Echo\""), std::string::npos);

  auto ok = f.send("POST", "/" + f.key + "/call", f.own(), R"({"op":"Echo","args":[1,"two"]})");
  EXPECT_EQ(ok.status, 200);
  // Echo returns its argument list, so the whole list sits under "result".
  EXPECT_EQ(json::parse(ok.body).value(), (json::Json{{"result", {1, "two"}}}));
  auto failed = f.send("POST", "/" + f.key + "/call", f.own(), R"({"op":"Fails","args":[]})");
  // The operation's own error text reaches the page unchanged.
  EXPECT_EQ(json::parse(failed.body).value(), (json::Json{{"error", "no engine"}}));
  auto unknown = f.send("POST", "/" + f.key + "/call", f.own(), R"({"op":"Nope","args":[]})");
  EXPECT_EQ(json::parse(unknown.body).value().value("error", ""), "unknown operation \"Nope\"");
}

// Whoever asks without being the page: nothing read, nothing run.
TEST(PageServer, RefusesEveryoneButThePage) {
  Fixture f;
  // Made ready on purpose: a call that slipped through would run at once and show in `runs`, not
  // hang waiting.
  f.page.setReady(Context::background());
  const std::string call = "/" + f.key + "/call";
  const std::string body = R"({"op":"Echo","args":[]})";
  const std::string other_port = "http://127.0.0.1:" + std::to_string(std::stoi(f.page.origin().substr(17)) + 1);
  struct Case {
    const char* what;
    std::string method, path;
    net::Headers headers;
    int status;
  };
  std::string host = f.page.origin().substr(7);
  // The 404 rows fail on the key; the others carry the right key and fail in the screening. Each
  // of those is otherwise acceptable up to the check it aims at: the form post names the right
  // origin, so that its 415 can come from the content type alone.
  const Case cases[] = {
      {"the page without the key", "GET", "/index.html", {}, 404},
      {"the page under a wrong key", "GET", "/0123456789abcdef0123456789abcdef/", {}, 404},
      {"the key as a prefix of a longer one", "GET", "/" + f.key + "0/", {}, 404},
      {"the key without its folder", "GET", "/" + f.key, {}, 404},
      {"a call without the key", "POST", "/call", f.own(), 404},
      {"a file under another host name (DNS rebinding)", "GET", "/" + f.key + "/", {{"Host", "shop.example:" + host.substr(10)}}, 403},
      {"a file fetched by a page on another loopback port", "GET", "/" + f.key + "/bridge.js", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"a file fetched by a web site", "GET", "/" + f.key + "/", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a call from another origin", "POST", call, {{"Origin", "https://evil.example"}, {"Content-Type", "application/json"}}, 403},
      {"a call from a page on another loopback port", "POST", call, {{"Origin", other_port}, {"Content-Type", "application/json"}}, 403},
      {"a call naming no origin", "POST", call, {{"Content-Type", "application/json"}}, 403},
      {"a call as a form post", "POST", call, {{"Origin", f.page.origin()}, {"Content-Type", "text/plain"}}, 415},
      {"a call by GET", "GET", call, {}, 405},
  };
  for (const auto& c : cases) {
    auto r = f.send(c.method, c.path, c.headers, c.method == "POST" ? body : "");
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // A refusal must not carry any of the bridge script or, below, the page's markup.
    EXPECT_EQ(r.body.find("corvaneApp"), std::string::npos) << c.what;
    EXPECT_EQ(r.body.find("<html"), std::string::npos) << c.what;
  }
  EXPECT_EQ(f.runs.load(), 0);

  // The text alone fills the limit, and the JSON around it takes the message 25 bytes over.
  std::string huge = R"({"op":"Echo","args":[")" + std::string(kMaxMessage, 'x') + "\"]}";
  EXPECT_EQ(f.send("POST", call, f.own(), huge).status, 413);
  // Still zero after the oversized call, whose headers were in order, so size alone stopped it.
  EXPECT_EQ(f.runs.load(), 0);
}

// Calls made before start-up has finished wait for it; a view asked for reaches a waiting page.
TEST(PageServer, CallsWaitForStartUpAndViewsReachThePage) {
  Fixture f;
  // Sent from another thread because the request blocks until setReady runs.
  auto early = std::async(std::launch::async, [&] {
    return f.send("POST", "/" + f.key + "/call", f.own(), R"({"op":"Echo","args":["early"]})");
  });
  // A timeout is the expected outcome: the call is being held, neither answered nor refused.
  EXPECT_EQ(early.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(f.runs.load(), 0);
  f.page.setReady(Context::background());
  auto r = early.get();
  // The held call completes with its own arguments, so the page need not send it again.
  EXPECT_EQ(json::parse(r.body).value(), (json::Json{{"result", {"early"}}}));

  auto waiting = std::async(std::launch::async, [&] { return f.send("GET", "/" + f.key + "/events", {}); });
  // 200 ms is far below the 25 seconds a view request is held, so an answer this early would mean
  // it did not wait.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  // The markup characters show the filter at work: letters alone come through.
  f.page.showView("check<script>");
  auto view = waiting.get();
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(view.body, "checkscript");
}

}  // namespace
}  // namespace corvane::desktop::shell
