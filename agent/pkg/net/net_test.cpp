/*
 * Runs HttpClient against a real LoopbackServer in the same process and checks what comes back
 * over the socket. The Http fixture starts a new server on a free port for each of its tests, with
 * handlers that echo, stall, drip or report the connection they were reached on, and stops it
 * afterwards. Connection reuse is read from the client port the server saw, and time limits from
 * calls that return sooner than the handler would. The other tests cover the URL and status-line
 * helpers, a port without a listener, and stopping a server. The test that forks a listener under
 * another account is built only off Windows.
 */
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/net/loopback_server.hpp"
#include "agent/pkg/net/url.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;

// Handlers are registered before start, which begins serving at once. They run on the server's
// threads, so whatever they share with a test has to be written before the answer is sent.
class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& h = server.http();
    h.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Auth", req.get_header_value("Authorization"));
      res.set_content("hi " + req.get_param_value("name"), "text/plain");
    });
    h.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body + " " + req.get_header_value("Content-Type"), "text/plain");
    };
    h.Post("/echo", echo);
    h.Put("/echo", echo);
    h.Patch("/echo", echo);
    h.Delete("/echo", echo);
    h.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "application/octet-stream");
    });
    // Sleeps on the server's context, not the request's: a client that gives up does not end it,
    // but the stop in TearDown cancels the context once its grace is over.
    h.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      (void)server.context().sleep(5s);
      res.set_content("late", "text/plain");
    });
    h.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
      Context ctx = server.context();
      // Each call of the provider waits 50 ms and writes one line, so the stream has no end of its
      // own. It finishes when the server's context ends or a write fails.
      res.set_chunked_content_provider("text/plain", [ctx](size_t, httplib::DataSink& sink) {
        if (ctx.sleep(50ms) && sink.write("tick\n", 5)) return true;
        sink.done();
        return false;
      });
    });
    // The client's port names the connection: two answers with the same number came over the same
    // one.
    h.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    h.Post("/upload", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
      std::string got;
      read([&](const char* data, size_t n) {
        got.append(data, n);
        return true;
      });
      uploaded = got;
      res.set_content(std::to_string(got.size()) + " " + req.get_header_value("Transfer-Encoding"), "text/plain");
    });
    ASSERT_TRUE(server.start());
  }
  void TearDown() override { server.stop(1s); }

  LoopbackServer server;
  HttpClient client;
  // Written by the /upload handler before it sets its answer, and read by the test after send has
  // returned.
  std::string uploaded;
};

TEST_F(Http, MethodsHeadersAndStatusLines) {
  // escape_query turns "a b&c" into "a+b%26c". Unescaped, the ampersand would end the name
  // parameter early.
  Request get{.url = server.url() + "/hello?name=" + escape_query("a b&c"), .basic = BasicAuth{"u", "p w"}};
  auto r = client.send(Context::background(), get);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_line, "200 OK");
  EXPECT_EQ(r->body, "hi a b&c");
  EXPECT_EQ(r->header("x-auth"), "Basic dTpwIHc=");
  EXPECT_EQ(r->header("CONTENT-TYPE"), "text/plain");

  auto bearer = client.send(Context::background(), Request{.url = server.url() + "/hello", .bearer = "tok"});
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->header("X-Auth"), "Bearer tok");

  auto missing = client.send(Context::background(), Request{.url = server.url() + "/missing"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status_line, "404 Not Found");
  EXPECT_EQ(missing->body, "no such thing");

  // A non-empty body makes perform set up a POST for each of these, DELETE included, and then
  // replace the method name for all but POST itself. The echoed Content-Type shows that the
  // caller's header takes the place of libcurl's default form type.
  for (std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    Request req{.method = method, .url = server.url() + "/echo", .headers = {{"Content-Type", "application/json"}},
                .body = "{}"};
    auto e = client.send(Context::background(), req);
    ASSERT_TRUE(e) << method << ": " << e.error().text();
    EXPECT_EQ(e->body, method + " {} application/json");
  }
}

TEST_F(Http, BodyLimitLeavesTheRestUnread) {
  // on_body keeps the 1000 bytes there is room for, marks the answer truncated and makes libcurl
  // abort. perform still returns the answer as a success, because the stop was its own and a
  // status had arrived.
  auto r = client.send(Context::background(), Request{.url = server.url() + "/big"}, 1000);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_TRUE(r->truncated);
  // A limit equal to the body's length is not a truncation: on_body cuts only when a piece is
  // larger than the room left, and the last piece here just fills it.
  auto whole = client.send(Context::background(), Request{.url = server.url() + "/big"}, 100000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 100000u);
  EXPECT_FALSE(whole->truncated);
}

TEST_F(Http, TimeLimitOfTheRequestAndOfTheClient) {
  auto start = std::chrono::steady_clock::now();
  auto r = client.send(Context::background(), Request{.url = server.url() + "/slow", .timeout = 200ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().text();
  EXPECT_EQ(r.error().text(), "GET \"" + server.url() + "/slow\": context deadline exceeded");
  // The handler sleeps for 5 s, so returning within 3 s shows that the client gave up and did not
  // wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  HttpClient limited(ClientOptions{.timeout = 200ms});
  // The request's own timeout is left at 0, which makes perform fall back to the client's 200 ms.
  auto l = limited.send(Context::background(), Request{.url = server.url() + "/slow"});
  ASSERT_FALSE(l);
  EXPECT_TRUE(is(l.error(), ErrDeadlineExceeded));

  // The caller's own deadline counts as well.
  auto c = client.send(Context::background().with_timeout(200ms), Request{.url = server.url() + "/slow"});
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), ErrDeadlineExceeded));
}

TEST_F(Http, CancelMidTransfer) {
  Context ctx = Context::background().with_cancel();
  std::atomic<int> pieces{0};
  auto start = std::chrono::steady_clock::now();
  auto r = client.stream(ctx, Request{.url = server.url() + "/drip"}, [&](const Response& head, std::string_view) {
    EXPECT_EQ(head.status, 200);
    // The sink goes on returning true, so it is the context and not the sink that ends this
    // transfer. More pieces may be delivered before perform looks at the context, hence at least 3
    // below and not exactly 3.
    if (++pieces == 3) ctx.cancel();
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().text();
  EXPECT_GE(pieces.load(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A sink that stops reading ends the exchange without an error.
  int seen = 0;
  // The first piece gives 1 < 2 and reading goes on; the second gives 2 < 2, which is false, and
  // no further piece is delivered.
  auto stopped = client.stream(Context::background(), Request{.url = server.url() + "/drip"},
                               [&](const Response&, std::string_view) { return ++seen < 2; });
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->status, 200);
  EXPECT_EQ(seen, 2);
}

TEST_F(Http, StreamingUploadOfUnknownLength) {
  int calls = 0;
  BodySource source = [&](std::span<char> buf, const Context& ctx) -> Result<size_t> {
    // Returning 0 ends the chunked body. The five pieces before it have 7 bytes each, which makes
    // the 35 that the server counts.
    if (calls == 5) return 0;
    if (auto s = ctx.sleep(10ms); !s) return fail(s.error());
    std::string piece = "chunk" + std::to_string(calls++) + ";";
    std::copy(piece.begin(), piece.end(), buf.begin());
    return piece.size();
  };
  auto r = client.send(Context::background(), Request{.method = "POST", .url = server.url() + "/upload", .source = source});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(uploaded, "chunk0;chunk1;chunk2;chunk3;chunk4;");
  EXPECT_EQ(r->body, "35 chunked");

  // A source that never ends is cut off by the request's time limit.
  BodySource endless = [](std::span<char> buf, const Context& ctx) -> Result<size_t> {
    // The context passed in carries the request's 300 ms limit, so this sleep fails when the limit
    // is reached. perform looks at the context before the source's error, so the caller sees the
    // deadline whichever of the two stopped the transfer.
    if (auto s = ctx.sleep(20ms); !s) return fail(s.error());
    buf[0] = 'x';
    return 1;
  };
  auto start = std::chrono::steady_clock::now();
  auto e = client.send(Context::background(),
                       Request{.method = "POST", .url = server.url() + "/upload", .source = endless, .timeout = 300ms});
  ASSERT_FALSE(e);
  EXPECT_TRUE(is(e.error(), ErrDeadlineExceeded)) << e.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// One connection serves request after request, for the client and its copies, one thread or
// several; a transfer cut short leaves no connection behind for the next request.
TEST_F(Http, ConnectionsAreReused) {
  auto port = [&](const HttpClient& c, const Context& ctx = Context::background()) {
    auto r = c.send(ctx, Request{.url = server.url() + "/port"});
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->body : std::string();
  };
  std::string first = port(client);
  ASSERT_FALSE(first.empty());
  for (int i = 0; i < 5; i++) EXPECT_EQ(port(client), first);
  // A copy holds the same pool, so it takes the handle, and with it the open connection, that the
  // original gave back.
  HttpClient copy = client;
  EXPECT_EQ(port(copy), first);

  std::set<std::string> ports;
  std::mutex mu;
  {
    // The jthreads join at the end of this block, so ports is complete and no longer shared when
    // its size is read. The pool keeps at most two idle handles: when more come back at once, the
    // extra ones are dropped with their connections, so the count can pass four. The test has sent
    // at most 47 requests by then, fewer than the 100 after which the server closes a connection.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; t++) {
      ts.emplace_back([&] {
        for (int i = 0; i < 10; i++) {
          std::string p = port(client);
          std::lock_guard g(mu);
          ports.insert(p);
        }
      });
    }
  }
  // Four at once need more than one connection, but far fewer than forty.
  EXPECT_LE(ports.size(), 6u);

  int seen = 0;
  auto cut = client.stream(Context::background(), Request{.url = server.url() + "/drip"},
                           [&](const Response&, std::string_view) { return ++seen < 2; });
  ASSERT_TRUE(cut);
  // The stopped stream returned before its handle was given back to the pool, so the half-read
  // connection was closed and this request cannot receive leftover ticks.
  auto after = client.send(Context::background(), Request{.url = server.url() + "/hello?name=again"});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->body, "hi again");
}

#ifndef _WIN32
// Credentials for a loopback port go only to a listener of a trusted account, also when the
// client keeps connections: each new connection is checked before it is made.
TEST_F(Http, CredentialsOnlyToATrustedListener) {
  Request own{.url = server.url() + "/port", .basic = BasicAuth{"u", "p"}};
  auto a = client.send(Context::background(), own);
  auto b = client.send(Context::background(), own);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, b->body);  // the same, checked, connection

  // Only root can switch to another account, so the rest is skipped for ordinary users. The checks
  // above have already run.
  if (::getuid() != 0) GTEST_SKIP() << "needs the administrator to listen as another account";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  int port = testutil::free_port();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child makes only system calls and leaves by _exit, so it never runs the test framework's
  // own cleanup. The group is changed before the user, since the right to change it is lost with
  // the user.
  if (pid == 0) {
    // The socket belongs to the account that makes it: make it as the other one.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, 8) != 0) {
      ::_exit(1);
    }
    (void)::write(ready[1], "r", 1);
    // The child never accepts. The kernel completes connections from the listen backlog, so the
    // client does connect and reaches the owner check that runs before the request's first byte.
    for (;;) ::pause();
  }
  char c = 0;
  // Waits for the child's byte, which is written after listen has succeeded, so the request cannot
  // arrive before the listener exists.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto r = client.send(Context::background(),
                       Request{.url = "http://127.0.0.1:" + std::to_string(port) + "/api/frame", .basic = BasicAuth{"u", "p"},
                               .timeout = 5s});
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The child and the pipe are cleaned up before this line because a failing ASSERT returns from
  // the test at once.
  ASSERT_FALSE(r);
  // perform returns the listener's error as it is, without the method and URL it puts before other
  // errors, so the message can be matched from its start.
  EXPECT_TRUE(r.error().text().starts_with("another program is answering on the engine's port " + std::to_string(port)))
      << r.error().text();
}
#endif

// Which addresses are this PC's loopback, and on which port: credentials for them wait for the
// listener's owner to be checked.
TEST(HttpClient, LoopbackPort) {
  struct Case {
    std::string url;
    std::optional<int> port;
  };
  // For "[::1]" without a port, the last colon lies inside the brackets and is not taken as a port
  // separator, so the default 80 applies. 70000 passes the digit loop and is refused by the final
  // range check, "80x" fails at its letter, and a user name before the host or an https scheme is
  // refused outright.
  std::vector<Case> cases = {
      {"http://127.0.0.1:8010/api/health", 8010},
      {"http://localhost:8010", 8010},
      {"http://[::1]:8010/x", 8010},
      {"http://127.0.0.1/api", 80},
      {"http://[::1]/api", 80},
      {"http://127.0.0.1:0/", std::nullopt},
      {"http://127.0.0.1:70000/", std::nullopt},
      {"http://127.0.0.1:80x/", std::nullopt},
      {"http://user@127.0.0.1:8010/", std::nullopt},
      {"http://10.0.0.5:8010/", std::nullopt},
      {"https://127.0.0.1:8010/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_port(c.url), c.port) << c.url;
}

TEST(HttpClient, NothingListening) {
  HttpClient client(ClientOptions{.connect_timeout = 2s});
  int port = testutil::free_port();
  auto r = client.send(Context::background(), Request{.url = "http://127.0.0.1:" + std::to_string(port) + "/x"});
  ASSERT_FALSE(r);
  // Leaving out the first letter lets the search match both "Connect" and "connect" in libcurl's
  // text.
  EXPECT_NE(r.error().text().find("onnect"), std::string::npos) << r.error().text();
  auto canceled = Context::background().with_cancel();
  canceled.cancel();
  // The context has already ended, so perform returns before it takes a handle and nothing is sent
  // to this port.
  auto c = client.send(canceled, Request{.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), ErrCanceled));
}

TEST(LoopbackServer, StopEndsLongStreamsWithinTheGrace) {
  LoopbackServer server;
  std::atomic<bool> streaming{false};
  server.http().Get("/forever", [&](const httplib::Request&, httplib::Response& res) {
    Context ctx = server.context();
    res.set_chunked_content_provider("text/plain", [ctx, &streaming](size_t, httplib::DataSink& sink) {
      streaming = true;
      if (ctx.sleep(20ms) && sink.write("x", 1)) return true;
      sink.done();
      return false;
    });
  });
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.address(), "127.0.0.1:" + std::to_string(server.port()));
  // Declared after the server, so it is joined before the server it reads from is destroyed.
  std::jthread reader([&] {
    HttpClient c;
    (void)c.stream(Context::background().with_timeout(20s), Request{.url = server.url() + "/forever"},
                   [](const Response&, std::string_view) { return true; });
  });
  // Stopping before the handler runs would test an idle server, so wait until the stream has
  // begun.
  ASSERT_TRUE(testutil::eventually([&] { return streaming.load(); }));
  auto start = std::chrono::steady_clock::now();
  server.stop(300ms);
  // The reader would hold the stream for up to 20 s, so a return within 5 s shows that stop ended
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(server.context().done());
  server.stop();  // again: harmless
}

TEST(LoopbackServer, StopRightAfterStartDoesNotHang) {
  for (int i = 0; i < 20; i++) {
    LoopbackServer server;
    ASSERT_TRUE(server.start());
    // Works because start returns only once the accept loop runs. A stop that came earlier would
    // be lost, and its join would wait for a loop that nobody ends.
    server.stop(100ms);
    EXPECT_TRUE(server.context().done());
  }
}

TEST(Url, Escaping) {
  // The slash must become %2F, or the name would split into two path segments, and the percent
  // sign is escaped itself so that it is not read as the start of an escape.
  EXPECT_EQ(escape_path_segment("cam 1/a?b#c%"), "cam%201%2Fa%3Fb%23c%25");
  EXPECT_EQ(escape_path_segment("A-z_0.~:@"), "A-z_0.~:@");
  // In a query a space becomes a plus, unlike the %20 of a path. The accented letter is two bytes
  // in UTF-8, C3 and A9, and each is escaped by itself.
  EXPECT_EQ(escape_query("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

TEST(StatusLine, StandardPhrases) {
  EXPECT_EQ(status_line(500), "500 Internal Server Error");
  EXPECT_EQ(status_line(404), "404 Not Found");
  EXPECT_EQ(status_line(204), "204 No Content");
  // 299 has no standard phrase, so the fallback text repeats the code.
  EXPECT_EQ(status_line(299), "299 status code 299");
}

}  // namespace
}  // namespace corvane::net
