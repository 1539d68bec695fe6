// Fuzzes the reading of the URLs the settings hold: the broker URL as the MQTT client takes it
// apart, and the engine's base URL whose loopback port decides where the engine's credentials
// may go. No input may crash them; a broker URL accepted has a usable port; and an engine URL
// taken for this PC's loopback must be that, on that port, as libcurl itself reads the URL.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/pkg/core/text.hpp"
#include "agent/pkg/mqtt/client.hpp"
#include "agent/pkg/net/http_client.hpp"

namespace {

using namespace corvane;

struct Parsed {
  std::string host;
  int port = 0;
};

std::optional<Parsed> curl_reads(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<Parsed> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Parsed{host, std::atoi(port)};
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);

  if (auto b = mqtt::parseBrokerURL(url)) {
    int port = b->portNumber();
    if (port < 1 || port > 65535) __builtin_trap();
    (void)mqtt::checkTransport(url);
    (void)mqtt::brokerHostPort(url);
  }

  (void)redact_url(url);
  if (auto port = net::loopback_port(url)) {
    auto c = curl_reads(url);
    if (!c) return 0;  // curl would not send it anywhere
    std::string host = to_lower(c->host);
    bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
    if (!loopback || c->port != *port) __builtin_trap();
  }
  return 0;
}
