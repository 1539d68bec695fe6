#pragma once
// The page on a loopback address for a browser outside the program: the page's files, the
// bridge script and the page's calls, all under a fresh key per run in the path. Any process
// of the PC and any page in its browsers can reach a loopback port, so besides the key only
// the server's own host name is answered, calls must come from the page's own origin as JSON,
// nothing is shared across origins and every request is bounded in size.

#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/logger.hpp"
#include "agent/pkg/net/event_server.hpp"
#include "desktop/shell/operations.hpp"

namespace corvane::desktop::shell {

class PageServer {
 public:
  // `picture_origin` is the stream proxy's address the page's pictures come from.
  PageServer(const OperationTable& ops, std::string picture_origin, Logger* log = nullptr);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Listens on 127.0.0.1 at a free port under a fresh 128-bit key.
  [[nodiscard]] Result<void> start();
  // The page's address, http://127.0.0.1:port/<key>/ (the key is in it: never log it).
  [[nodiscard]] std::string url() const;
  // http://127.0.0.1:port
  [[nodiscard]] std::string origin() const;
  // Calls wait until this has run, then run with `lifetime` as their context.
  void setReady(Context lifetime);
  // Asks the page to show one of its views; kept until the page next asks.
  void showView(std::string_view view);
  // Ends every call and wait; safe to call twice.
  void stop();

 private:
  bool keyed(std::string_view path) const;
  std::optional<net::Answer> screen(const net::ServerRequest& req) const;
  void handle(net::Exchange& ex);
  void call(net::Exchange& ex);
  void events(net::Exchange& ex);

  const OperationTable& ops_;
  std::string picture_origin_;
  Logger* log_;
  std::unique_ptr<net::EventServer> srv_;
  std::string key_, address_;
  std::mutex mu_;
  CondVar cv_;
  bool ready_ = false;
  bool stopping_ = false;
  Context lifetime_ = Context::background();
  std::string view_;  // a view the page has not fetched yet
};

}  // namespace corvane::desktop::shell
