// The event-driven server at the level of bytes on a socket: what slow, silent, oversized or
// keyless clients get, and that they never hold up a client with the key.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/pkg/net/event_server.hpp"
#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Nineteen bytes that the Echo service compares with the whole path, so one byte more, one less or
// another case is not the key. It is a string_view, so each concatenation wraps it in std::string
// first.
constexpr std::string_view kKey = "/k/0123456789abcdef";

// A client socket driven by hand.
class Raw {
 public:
  // A failed connect is only recorded, not asserted, because the stop test expects a refusal.
  // Success means the kernel completed the handshake. The server may not have accepted the
  // connection yet, so tests that depend on that poll stats().accepted.
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  // send may take only part of the data, so the loop goes on with what is left. MSG_NOSIGNAL turns
  // writing to a connection the server has closed into a false return, where SIGPIPE would
  // otherwise end the test process.
  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the server closes or `limit` passes; `closed` tells which.
  std::string read_all(std::chrono::milliseconds limit = 5s) {
    // One fixed end time for the whole call, so data arriving in pieces cannot stretch it. Bytes
    // that read_answer left in buf_ are not returned here; this reads the socket only.
    auto until = Clock::now() + limit;
    std::string got;
    // Reset on each call, so the flag speaks for the latest read_all only.
    closed = false;
    while (Clock::now() < until) {
      if (!readable(until)) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as the
      // server having closed.
      if (n <= 0) {
        closed = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // One whole answer with a Content-Length body (or none), from what is buffered or arrives.
  std::string read_answer(std::chrono::milliseconds limit = 5s) {
    auto until = Clock::now() + limit;
    // The buffer is examined before the socket is read. When two pipelined answers arrive in one
    // recv, the second call returns its answer without waiting for more bytes.
    for (;;) {
      size_t head = buf_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t len = 0;
        // The match must lie before the blank line, so the same text inside a body or in a
        // following answer is not taken for this one's length. The 16 skips "Content-Length: ",
        // and stoul stops at the carriage return.
        if (size_t at = buf_.find("Content-Length: "); at != std::string::npos && at < head) {
          len = std::stoul(buf_.substr(at + 16));
        }
        // With the blank line found at 40 and a length of 5, the answer is 40 + 4 + 5 = 49 bytes,
        // and anything past that stays for the next call. Without a length the answer ends at its
        // head, which is how an interim 100 Continue comes back alone.
        if (buf_.size() >= head + 4 + len) {
          std::string one = buf_.substr(0, head + 4 + len);
          buf_.erase(0, one.size());
          return one;
        }
      }
      // Timeout, close and error all give empty text, and a partial answer stays in buf_. `closed`
      // is not touched here; use ended() to learn whether the server hung up.
      if (!readable(until)) return {};
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      buf_.append(buf, static_cast<size_t>(n));
    }
  }
  // True once the server has closed the connection (reading and dropping anything first).
  bool ended(std::chrono::milliseconds limit = 5s) {
    read_all(limit);
    return closed;
  }

  // Written by read_all alone, and so by ended, which calls it.
  bool closed = false;

 private:
  bool readable(Clock::time_point until) {
    // The cast drops fractions, so less than a millisecond left counts as expired. The left > 0
    // check also keeps a negative timeout away from poll, which would wait without limit. poll
    // reports a hang-up or error as an event too, so a closed connection is "readable" and recv
    // then tells what happened.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1;
  }
  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet handed out by read_answer.
  std::string buf_;
};

// Without a line end the whole text is returned, so an empty answer gives an empty status. The
// deadline cases rely on that to express "closed without an answer".
std::string status_of(std::string_view answer) { return std::string(answer.substr(0, answer.find("\r\n"))); }
std::string body_of(std::string_view answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string_view::npos ? std::string() : std::string(answer.substr(at + 4));
}

// A server that echoes what it read: method, path, body size, whether the body was cut.
struct Echo {
  EventServer server;
  std::atomic<int> handled{0};

  // The service is set before start, as the server requires, and port 0 picks a free port. The
  // handler captures `this`, so the object must stay where it is while the server runs.
  explicit Echo(EventServer::Options o = quick()) : server(std::move(o)) {
    server.set_service({
        .keyed = [](std::string_view path) { return path == kKey; },
        .screen = [](const ServerRequest& req) -> std::optional<Answer> {
          // Gives the tests a request that has the key but is refused before a worker sees it.
          if (req.method == "DELETE") return plain_answer(405, "no deleting");
          return std::nullopt;
        },
        .handle =
            [this](Exchange& ex) {
              // Counted on entry, before any reply, so a test that waits for this number knows the
              // work is in progress.
              handled++;
              const auto& r = ex.request();
              if (r.header("X-Wait") == "1") {
                // Stays until the client leaves or the server stops waiting.
                while (!ex.context().done()) std::this_thread::sleep_for(5ms);
                ex.reply(plain_answer(200, "gone"));
                return;
              }
              // At most 16 bytes of the body are echoed after its full size, as in "POST
              // /k/0123456789abcdef 3 abc". An empty body leaves "0 " with its trailing blank, and
              // plain_answer adds the line feed, hence the "0 \n" in the expectations.
              ex.reply(plain_answer(200, fmt::format("{} {} {} {}{}", r.method, r.target, r.body.size(),
                                                     r.body.substr(0, 16), r.body_cut ? " cut" : "")));
            },
    });
    EXPECT_TRUE(server.start());
  }
  // Limits small enough to reach quickly; what is not named keeps its default, such as 8 workers.
  // The request line's 400 ms differs from the 800 ms of the others so that a test can tell which
  // deadline fired. Designated initializers must keep the order in which Options declares its
  // fields.
  static EventServer::Options quick() {
    return {.request_line_timeout = 400ms,
            .header_timeout = 800ms,
            .body_timeout = 800ms,
            .idle_timeout = 800ms,
            .max_request_line = 256,
            .max_header_bytes = 512,
            .max_headers = 8,
            .max_body = 64,
            .headers = {{"X-Content-Type-Options", "nosniff"}}};
  }
};

const std::string kGet = "GET " + std::string(kKey) + " HTTP/1.1\r\nHost: x\r\n\r\n";

// Each kind of slow client is cut off at its deadline, however it trickles.
TEST(EventServer, DeadlinesATrickleDoesNotExtend) {
  Echo echo;
  // Before the key is shown a timeout closes the connection without a word; after it the client
  // gets a 408. Each drip outlasts its deadline: the request line's 18 bytes take about 900 ms
  // against 400, and the headers' 44 bytes about 2200 ms against 800.
  struct Case {
    const char* name;
    std::string first;  // sent at once
    std::string drip;   // then one byte of this every 50 ms
    std::chrono::milliseconds deadline;
    std::string answer;  // status line, or empty: closed without one
  } cases[] = {
      {"silent", "", "", 400ms, ""},
      {"request line trickled", "GE", "T /k/0123456789abc", 400ms, ""},
      {"headers trickled after a keyed request line", "GET " + std::string(kKey) + " HTTP/1.1\r\n",
       "Host: x\r\nX-A: 123456789012345678901234567890", 800ms, "HTTP/1.1 408 Request Timeout"},
      {"body trickled", "POST " + std::string(kKey) + " HTTP/1.1\r\nContent-Length: 60\r\n\r\n",
       "0123456789012345678901234567890123456789", 800ms, "HTTP/1.1 408 Request Timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(echo.server.port());
    auto start = Clock::now();
    ASSERT_TRUE(raw.send(c.first));
    // Drip until the server answers or closes.
    std::string got;
    // The 50 ms read both listens for an answer and paces the drip. Once the drip is used up, or
    // for the silent client from the start, the loop only listens.
    for (size_t i = 0; got.empty() && !raw.closed; i++) {
      got += raw.read_all(50ms);
      if (!got.empty() || raw.closed) break;
      if (i < c.drip.size() && !raw.send(c.drip.substr(i, 1))) break;
      // Bounds the test if the server never reacts; the checks on `took` then fail.
      if (Clock::now() - start > 3s) break;
    }
    auto took = Clock::now() - start;
    got += raw.read_all(1s);
    EXPECT_TRUE(raw.closed);
    // The client's clock starts after connect returns, so the server's may already be running; 50
    // ms allows for that. The 700 ms above leaves room for a slow machine: a 400 ms deadline
    // passes between 350 and 1100 ms.
    EXPECT_GE(took, c.deadline - 50ms);
    EXPECT_LT(took, c.deadline + 700ms);
    EXPECT_EQ(status_of(got), c.answer);
  }
  EXPECT_EQ(echo.handled.load(), 0);
  EXPECT_GE(echo.server.stats().timed_out, 4u);
}

// A request line without the key is answered as soon as it is read, and the connection closed;
// nothing of it reaches a worker.
TEST(EventServer, KeylessRequestLineAnswered404AtOnce) {
  EventServer::Options o = Echo::quick();
  // With the short deadlines a timeout could also close the connection within the second allowed
  // below. At 10 s only the refusal can explain it.
  o.request_line_timeout = o.header_timeout = 10s;
  Echo echo(o);
  // Near misses of the key: one byte longer, no leading slash, one byte shorter, other case,
  // trailing slash. The eight paths here are the eight `refused` expected at the end.
  for (std::string path : {std::string("/"), std::string("/k/"), std::string(kKey) + "0", std::string(kKey).substr(1),
                           std::string(kKey.substr(0, kKey.size() - 1)), std::string("/K/0123456789abcdef"),
                           std::string(kKey) + "/", std::string("*")}) {
    SCOPED_TRACE(path);
    Raw raw(echo.server.port());
    auto start = Clock::now();
    ASSERT_TRUE(raw.send("POST " + path + " HTTP/1.1\r\n"));  // no headers yet
    std::string got = raw.read_all(3s);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(raw.closed);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_THAT(got, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
    EXPECT_THAT(got, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_EQ(body_of(got), "404 page not found\n");
  }
  // The key with a query is the key.
  Raw ok(echo.server.port());
  // keyed is given the path up to "?", so the query does not spoil the comparison, while the echo
  // shows the target as sent.
  ASSERT_TRUE(ok.send("GET " + std::string(kKey) + "?a=1 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(body_of(ok.read_answer()), "GET " + std::string(kKey) + "?a=1 0 \n");
  EXPECT_EQ(echo.handled.load(), 1);
  EXPECT_EQ(echo.server.stats().refused, 8u);
}

// Past the cap the oldest connections without the key go first; one that showed the key stays.
TEST(EventServer, ShedsTheOldestKeylessConnectionsFirst) {
  EventServer::Options o = Echo::quick();
  o.max_unkeyed = 4;
  // Long deadlines, so that a connection closed in this test was closed by the cap and not by a
  // timeout.
  o.request_line_timeout = o.header_timeout = 10s;
  Echo echo(o);
  std::vector<std::unique_ptr<Raw>> idle;
  // Waits until the server has accepted each connection before the next is opened, so an index in
  // `idle` is also its rank by age. The + 1 is the keyed connection, which must therefore be
  // accepted first.
  auto open_idle = [&] {
    idle.push_back(std::make_unique<Raw>(echo.server.port()));
    ASSERT_TRUE(idle.back()->connected());
    ASSERT_TRUE(testutil::eventually([&] { return echo.server.stats().accepted == idle.size() + 1; }));
  };
  Raw keyed(echo.server.port());
  ASSERT_TRUE(keyed.send("GET " + std::string(kKey) + " HTTP/1.1\r\n"));  // keyed, headers still to come
  // The server must have seen the key before the others arrive. Until then this is the oldest
  // connection without it, and the first to be shed.
  ASSERT_TRUE(testutil::eventually([&] { return echo.server.stats().accepted == 1 && echo.server.stats().unkeyed == 0; }));
  for (int i = 0; i < 4; i++) open_idle();
  EXPECT_EQ(echo.server.stats().shed, 0u);
  // Seven connections without the key against a cap of 4, so the three oldest, 0 to 2, are closed
  // and 3 to 6 stay.
  for (int i = 0; i < 3; i++) open_idle();
  ASSERT_TRUE(testutil::eventually([&] { return echo.server.stats().shed == 3; }));
  for (size_t i = 0; i < idle.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(idle[i]->ended(100ms), i < 3);
  }
  ASSERT_TRUE(keyed.send("Host: x\r\n\r\n"));
  EXPECT_THAT(keyed.read_answer(), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(echo.server.stats().unkeyed, 4u);
}

TEST(EventServer, KeepAlivePipeliningAndClosing) {
  Echo echo;
  Raw raw(echo.server.port());
  // Two requests in one write are answered in order on the one connection.
  ASSERT_TRUE(raw.send(kGet + "POST " + std::string(kKey) + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"));
  // The declarators are evaluated left to right, so `a` is the first answer and `b` the second.
  std::string a = raw.read_answer(), b = raw.read_answer();
  EXPECT_EQ(body_of(a), "GET " + std::string(kKey) + " 0 \n");
  EXPECT_EQ(body_of(b), "POST " + std::string(kKey) + " 3 abc\n");
  EXPECT_THAT(a, ::testing::Not(HasSubstr("Connection:")));
  // Later requests on it are served too, each with its own deadlines.
  std::this_thread::sleep_for(500ms);
  // The 500 ms pause is longer than the 400 ms request line limit but within the 800 ms idle
  // limit. The request succeeds only because its line deadline runs from its own first byte.
  ASSERT_TRUE(raw.send(kGet));
  EXPECT_THAT(raw.read_answer(), StartsWith("HTTP/1.1 200 OK"));
  // A request without the key on a kept-alive connection ends it.
  ASSERT_TRUE(raw.send("GET /other HTTP/1.1\r\n\r\n"));
  EXPECT_THAT(raw.read_all(), StartsWith("HTTP/1.1 404 Not Found"));
  EXPECT_TRUE(raw.closed);

  // HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 closes it unless asked to keep
  // it, and an answer from the screen closes it in either case.
  struct Case {
    const char* name;
    std::string request;
    bool kept;
  } cases[] = {
      {"HTTP/1.1", kGet, true},
      {"Connection: close", "GET " + std::string(kKey) + " HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.0", "GET " + std::string(kKey) + " HTTP/1.0\r\n\r\n", false},
      {"HTTP/1.0 keep-alive", "GET " + std::string(kKey) + " HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"refused by the screen", "DELETE " + std::string(kKey) + " HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(echo.server.port());
    ASSERT_TRUE(r.send(c.request));
    EXPECT_FALSE(r.read_answer().empty());
    // A kept connection lasts until the idle limit; another closes at once.
    EXPECT_EQ(r.ended(300ms), !c.kept);
    if (c.kept) {
      EXPECT_TRUE(r.ended(2s));
    }
  }
}

TEST(EventServer, SizesAndFraming) {
  Echo echo;
  const std::string post = "POST " + std::string(kKey) + " HTTP/1.1\r\n";
  // Sizes are chosen against quick(): a 256-byte request line, 512 header bytes, 8 headers, 64
  // body bytes. The nine short headers replace all 63 filler characters. Chunk sizes are
  // hexadecimal: "A" is 10 bytes, making 3 + 10 = 13, and "28" is 40, so two such chunks make 80
  // and are cut at 64.
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body;  // when the request reached the service
  } cases[] = {
      {"request line too long", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 Request URI Too Long", ""},
      {"request line too long, no end yet", "GET /" + std::string(300, 'a'), "HTTP/1.1 414 Request URI Too Long", ""},
      {"header block too large", post + "X-A: " + std::string(600, 'a') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"too many headers", post + std::string(9 * 7, 'x').replace(0, 63, "A: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\nE: 1\r\nF: 1\r\nG: 1\r\nH: 1\r\nI: 1\r\n") + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"bad request line", "GET  " + std::string(kKey) + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"unknown version", "GET " + std::string(kKey) + " HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"folded header", post + "X-A: 1\r\n  2\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"blank before colon", post + "X-A : 1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"length and chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"two lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 400 Bad Request", ""},
      {"length not a number", post + "Content-Length: +3\r\n\r\nabc", "HTTP/1.1 400 Bad Request", ""},
      {"other coding", post + "Transfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nxyz\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"chunk without its line end", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"body within the limit", post + "Content-Length: 10\r\n\r\n0123456789", "HTTP/1.1 200 OK",
       "POST " + std::string(kKey) + " 10 0123456789\n"},
      {"body over the limit is cut", post + "Content-Length: 100\r\n\r\n" + std::string(100, 'z'), "HTTP/1.1 200 OK",
       "POST " + std::string(kKey) + " 64 zzzzzzzzzzzzzzzz cut\n"},
      {"chunks, extensions and trailers",
       post + "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n", "HTTP/1.1 200 OK",
       "POST " + std::string(kKey) + " 13 abc0123456789\n"},
      {"chunks over the limit are cut",
       post + "Transfer-Encoding: chunked\r\n\r\n28\r\n" + std::string(40, 'a') + "\r\n28\r\n" + std::string(40, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", "POST " + std::string(kKey) + " 64 aaaaaaaaaaaaaaaa cut\n"},
      {"expect 100-continue", post + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n", "HTTP/1.1 100 Continue", ""},
      {"other expectation", post + "Expect: later\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 417 Expectation Failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(echo.server.port());
    ASSERT_TRUE(raw.send(c.request));
    std::string got = raw.read_answer();
    EXPECT_EQ(status_of(got), c.status);
    // An empty `body` means that only the status line is checked.
    if (!c.body.empty()) {
      EXPECT_EQ(body_of(got), c.body);
    }
    // The body is held back until the interim answer arrives, as a client sending this header
    // would do. The second read_answer then gets the real answer on the same connection.
    if (c.status == "HTTP/1.1 100 Continue") {
      ASSERT_TRUE(raw.send("xyz"));
      EXPECT_EQ(body_of(raw.read_answer()), "POST " + std::string(kKey) + " 3 xyz\n");
    }
  }
}

// A client that leaves ends its exchange's context, so work done for it stops.
TEST(EventServer, ClientLeavingEndsTheExchange) {
  Echo echo;
  auto r = std::make_unique<Raw>(echo.server.port());
  ASSERT_TRUE(r->send("GET " + std::string(kKey) + " HTTP/1.1\r\nX-Wait: 1\r\n\r\n"));
  // Without this wait the client could leave before a worker had the request, and the end of a
  // running exchange would not be tested.
  ASSERT_TRUE(testutil::eventually([&] { return echo.handled.load() == 1; }));
  // The loop and a single worker: threads are started as requests need them, not all 8 up front.
  EXPECT_EQ(echo.server.stats().threads, 2u);
  r.reset();
  // The work gave up, and its connection is gone.
  ASSERT_TRUE(testutil::eventually([&] { return echo.server.stats().open == 0; }, 3s));
}

// Streams are written by the worker that serves them, in chunks, and end or break off as asked.
TEST(EventServer, StreamingAnswers) {
  EventServer server;
  // No `screen` is given, which Service allows, and every path counts as keyed.
  server.set_service({.keyed = [](std::string_view) { return true; },
                      .handle = [](Exchange& ex) {
                        ex.begin(200, {{"Content-Type", "text/plain"}});
                        for (int i = 0; i < 3; i++) ex.write(fmt::format("piece {};", i));
                        // Returns without end(), so the last chunk that marks a complete answer is
                        // not sent.
                        if (ex.request().path == "/cut") return ex.abort();
                        ex.end();
                      }});
  ASSERT_TRUE(server.start());
  HttpClient http(ClientOptions{.timeout = 10s});
  auto whole = http.send(Context::background(), {.url = server.url() + "/whole"});
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->body, "piece 0;piece 1;piece 2;");
  EXPECT_EQ(whole->header("Transfer-Encoding"), "chunked");
  auto cut = http.send(Context::background(), {.url = server.url() + "/cut"});
  EXPECT_FALSE(cut);  // the client sees the answer end before its last chunk
  // The handler does the same writes for HEAD as for GET, yet the client must receive the head
  // alone.
  auto head = http.send(Context::background(), {.method = "HEAD", .url = server.url() + "/whole"});
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

TEST(EventServer, StopClosesIdleConnectionsAndWaitsForWorkWithinTheGrace) {
  Echo echo;
  // Three states that stop has to deal with: a connection that has sent nothing, one kept alive
  // after its answer, and one whose request is still being handled.
  Raw idle(echo.server.port());
  Raw kept(echo.server.port());
  ASSERT_TRUE(kept.send(kGet));
  ASSERT_FALSE(kept.read_answer().empty());
  Raw waiting(echo.server.port());
  ASSERT_TRUE(waiting.send("GET " + std::string(kKey) + " HTTP/1.1\r\nX-Wait: 1\r\n\r\n"));
  // Two because the answered request on `kept` counts as well; the second is the one still
  // waiting.
  ASSERT_TRUE(testutil::eventually([&] { return echo.handled.load() == 2; }));
  auto start = Clock::now();
  echo.server.stop(300ms);
  auto took = Clock::now() - start;
  // The waiting handler does not finish by itself, so stop has to use up its 300 ms grace, with 50
  // ms of slack here. The upper bound shows that the handler did give up once the context ended.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(idle.ended(1s));
  EXPECT_TRUE(kept.ended(1s));
  // The reply is made after the context has ended and still has to reach the client.
  EXPECT_EQ(body_of(waiting.read_answer()), "gone\n");  // its work gave up when the grace ran out
  EXPECT_TRUE(echo.server.context().done());
  // port() still gives the old number after stop, and a new connection to it must be refused
  // because nothing listens there.
  EXPECT_FALSE(Raw(echo.server.port()).connected());
  echo.server.stop();  // again: harmless
}

}  // namespace
}  // namespace corvane::net
