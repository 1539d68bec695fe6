// Loaded into corvane-desktop by live_view_bench only: when CORVANE_BENCH_PAGE_DIR names a built
// page (index.html and its assets), the program's own URI scheme serves that page instead of the
// one compiled in, so two builds of the page can be measured on the same program.

#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Register = void (*)(WebKitWebContext*, const gchar*, WebKitURISchemeRequestCallback, gpointer, GDestroyNotify);

const char* typeOf(const std::string& path) {
  auto ends = [&](const char* s) { return path.size() >= std::strlen(s) && path.ends_with(s); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* req, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(req);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  gchar* bytes = nullptr;
  gsize size = 0;
  std::string file = std::string(std::getenv("CORVANE_BENCH_PAGE_DIR")) + path;
  if (path.find("..") != std::string::npos || !g_file_get_contents(file.c_str(), &bytes, &size, nullptr)) {
    GError* err = g_error_new_literal(g_quark_from_static_string("bench"), 404, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  GInputStream* in = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(req, in, static_cast<gint64>(size), typeOf(path));
  g_object_unref(in);
}

}  // namespace

extern "C" void webkit_web_context_register_uri_scheme(WebKitWebContext* context, const gchar* scheme,
                                                       WebKitURISchemeRequestCallback callback, gpointer data,
                                                       GDestroyNotify destroy) {
  auto real = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "webkit_web_context_register_uri_scheme"));
  const char* dir = std::getenv("CORVANE_BENCH_PAGE_DIR");
  if (dir != nullptr && *dir != '\0' && std::strcmp(scheme, "corvane") == 0) {
    if (destroy != nullptr) destroy(data);
    real(context, scheme, serve, nullptr, nullptr);
    return;
  }
  real(context, scheme, callback, data, destroy);
}
