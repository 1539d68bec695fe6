// Loaded into corvane-desktop by window_bench only: replaces the view's hardware-acceleration
// policy with the one CORVANE_BENCH_ACCELERATION names, so both policies can be measured on
// the same program.

#include <dlfcn.h>

#include <cstdlib>

using SetPolicy = void (*)(void* settings, int policy);

extern "C" void webkit_settings_set_hardware_acceleration_policy(void* settings, int policy) {
  auto real = reinterpret_cast<SetPolicy>(dlsym(RTLD_NEXT, "webkit_settings_set_hardware_acceleration_policy"));
  const char* forced = std::getenv("CORVANE_BENCH_ACCELERATION");
  if (forced != nullptr && *forced != '\0') policy = std::atoi(forced);
  if (real != nullptr) real(settings, policy);
}
