// Loading agent.json with five protected secrets once the machine key is in memory.

#include <benchmark/benchmark.h>

#include "agent/pkg/config/config.hpp"
#include "agent/pkg/testutil/testutil.hpp"

namespace {

using namespace corvane;

// Saves one filled-in configuration to a temporary directory, then times loading that same file
// again and again. The machine key variable points into the same directory until the function
// returns, so saving and loading see the same key path.
void BM_LoadWithFiveSecrets(benchmark::State& state) {
  testutil::TempDir tmp;
  testutil::ScopedEnv key("CORVANE_MACHINE_KEY", tmp.file("machine.key"));
  config::Config c = config::Defaults();
  c.ClientID = "acme";
  c.SiteID = "shop1";
  c.SiteName = "Acme High Street";
  c.BrokerURL = "tls://mqtt.example.com:8883";
  c.BrokerUsername = "acme-shop1";
  c.BrokerPassword = "broker-password-0123456789";
  c.APIUser = "engine";
  c.APIPassword = "engine-password-0123456789";
  c.SessionToken = std::string(600, 't');
  c.SessionRefresh = std::string(300, 'r');
  c.AgentToken = std::string(64, 'a');
  c.InstallID = "0a1b2c3d";
  std::string file = tmp.file("agent.json");
  // Saving happens before the loop and stays out of the timing.
  if (!c.Save(file)) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = config::Load(file);
    benchmark::DoNotOptimize(loaded);
    // Comparing one secret with its original also catches a load that reports no error but returns
    // a different token.
    if (loaded.err || loaded.config.AgentToken != c.AgentToken) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_LoadWithFiveSecrets)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
