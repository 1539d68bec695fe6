/*
 * Copies the system's ROOT store out as one string of encoded bytes per certificate.
 */
#include "agent/pkg/platform/windows/win.hpp"

#include <wincrypt.h>

#include "agent/pkg/platform/roots.hpp"

namespace corvane::platform {

std::vector<std::string> system_root_certs() {
  std::vector<std::string> out;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return out;
  // Each call frees the context it is given, so the loop must not free it too.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store, c)) {
    out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return out;
}

}  // namespace corvane::platform
