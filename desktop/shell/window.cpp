/*
 * Shows the built-in page in a WebKit view inside a GTK window and lets that page call the
 * operations in a table. A call arrives in onMessage on the main thread, runs in runCall on a pool
 * thread, and its answer returns to the main thread through reply. Run fills one State, publishes
 * it as g_state and blocks in the GTK loop; OpenWindow, OpenView and Quit post work to that loop.
 * Startup and shutdown hooks have threads of their own. Quit ends the loop only after the shutdown
 * hook, and Run then finishes pool and threads before State goes away.
 */
#include "desktop/shell/window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agent/pkg/core/text.hpp"

#include <fmt/format.h>

namespace corvane::desktop::shell {

namespace {

constexpr std::string_view kScheme = "corvane";
// The closing slash is part of the check: without it, a prefix test would also accept a host such
// as "appx".
constexpr std::string_view kOrigin = "corvane://app/";

// Everything the main loop's callbacks share.
struct State {
  Settings settings;
  // Borrowed from Run's caller, so the table must outlive Run.
  const OperationTable* ops = nullptr;
  Hooks hooks;
  Logger* log = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web = nullptr;
  GThreadPool* pool = nullptr;
  // Handed to the hooks and to each operation; Quit cancels it once the shutdown hook has
  // returned.
  Context lifetime = Context::background().with_cancel();
  // Ready when the startup hook has returned. Shared, because several pool threads may wait for it
  // at once.
  std::shared_future<void> started;
  std::atomic<bool> quitting{false};
  std::jthread startup;
  std::jthread shutdown;
};

State* g_state = nullptr;  // only while Run runs; read and written on the main thread

// One call on its way from onMessage to a pool thread. It carries one reference to `reply` and one
// to `js` but doesn't release them itself: reply() passes both on, so it must be called exactly
// once for each Pending.
struct Pending {
  WebKitScriptMessageReply* reply;
  JSCContext* js;  // the page's script context the answer is made in
  std::string message;
};

void reply(Pending& p, const std::string& payload) {
  // Back on the main thread: WebKit is touched only there.
  struct Post {
    WebKitScriptMessageReply* r;
    JSCContext* js;
    std::string payload;
  };
  // The last function releases the references and the Post. As the destroy notification it also
  // runs when the source is dropped without being dispatched, so cleanup doesn't depend on the
  // answer being delivered.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<Post*>(data);
        JSCValue* v = jsc_value_new_string(p->js, p->payload.c_str());
        webkit_script_message_reply_return_value(p->r, v);
        g_object_unref(v);
        return G_SOURCE_REMOVE;
      },
      new Post{p.reply, p.js, payload},
      +[](gpointer data) {
        auto* p = static_cast<Post*>(data);
        webkit_script_message_reply_unref(p->r);
        g_object_unref(p->js);
        delete p;
      });
}

// Failures found in runCall reach the page as an ordinary value, {"error": ...} in place of
// {"result": ...}. The refusals in onMessage use WebKit's error reply instead.
std::string errorReply(const std::string& text) { return json::dump(json::Json{{"error", text}}); }

// Runs on a pool thread. g_state stays valid here because Run waits for running calls before it
// clears the pointer.
void runCall(gpointer data, gpointer) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  State* s = g_state;
  // Parsed before the wait below, so a malformed or unknown call is answered even while startup is
  // still going on.
  auto call = parseCall(p->message, *s->ops);
  if (!call) return reply(*p, errorReply(call.error().text()));
  // The page loads while the startup hook may still be running; this holds its calls back until
  // the hook has returned.
  s->started.wait();
  // Needs no check against end(): parseCall has already refused operations that aren't in the
  // table.
  auto it = s->ops->find(call->op);
  Result<json::Json> r = failf("unknown operation");
  // An exception must not escape into the GLib code that called this function, and the page still
  // needs an answer.
  try {
    r = it->second(s->lifetime, call->args);
  } catch (const std::exception& e) {
    r = failf("{} failed: {}", call->op, e.what());
  }
  if (!r) return reply(*p, errorReply(r.error().text()));
  reply(*p, json::dump(json::Json{{"result", *r}}));
}

// Returning TRUE tells WebKit that the reply is taken care of, either at once with an error or
// later through the pool.
gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r, gpointer) {
  State* s = g_state;
  // Only our own page may call: the view shows nothing else, and this is checked again here.
  const char* uri = webkit_web_view_get_uri(s->view);
  if (uri == nullptr || !std::string_view(uri).starts_with(kOrigin)) {
    webkit_script_message_reply_return_error_message(r, "not allowed");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(r, "bad call");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  // Checked before queueing, so an oversized message never occupies a pool thread.
  if (message.size() > kMaxMessage) {
    webkit_script_message_reply_return_error_message(r, "call too large");
    return TRUE;
  }
  // WebKit's own reference may end with this handler, while the answer comes later from the pool.
  // The same holds for the script context, which the value merely lends.
  webkit_script_message_reply_ref(r);
  auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  g_thread_pool_push(s->pool, new Pending{r, js, std::move(message)}, nullptr);
  return TRUE;
}

void serveScheme(WebKitURISchemeRequest* req, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(req);
  const Asset* asset = nullptr;
  if (uri.starts_with(kOrigin)) {
    std::string_view path = uri.substr(kOrigin.size() - 1);
    path = path.substr(0, path.find_first_of("?#"));
    asset = findAsset(path);
  }
  // Reached both for an address outside kOrigin and for a path that names no asset.
  if (asset == nullptr) {
    GError* err = g_error_new_literal(g_quark_from_static_string("corvane"), 404, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The stream reads the asset's bytes in place, without a copy or a release function, so they
  // must stay where they are until WebKit has finished reading.
  GInputStream* in = g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(in, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_content_type(res, asset->type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // These headers replace the response's own, type included: without it, nosniff refuses the
  // page's script and style sheet.
  soup_message_headers_append(h, "Content-Type", asset->type.c_str());
  soup_message_headers_append(h, "Content-Security-Policy", contentPolicy(g_state->settings.pictureOrigin).c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Referrer-Policy", "no-referrer");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  // Takes ownership of the headers, which is why they aren't released below with the response and
  // the stream.
  webkit_uri_scheme_response_set_http_headers(res, h);
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(in);
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default handling.
gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      if (uri != nullptr && std::string_view(uri).starts_with(kOrigin)) {
        webkit_policy_decision_use(d);
      } else {
        logf(g_state->log, "refused to leave the dashboard for another address");
        webkit_policy_decision_ignore(d);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(d);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Nothing is saved to disk: what the view can't show is refused.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(d))) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// Backs up the response check in onPolicy: a download that starts all the same is cancelled when
// the context announces it.
void onDownload(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// Automation drives the one existing view; Run created it as controlled by automation for this
// purpose.
WebKitWebView* onAutomationView(WebKitAutomationSession*, gpointer) { return g_state->view; }

void onAutomation(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "corvane-desktop");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationView), nullptr);
}

gboolean onDelete(GtkWidget* w, GdkEvent*, gpointer) {
  // Closing only hides: recognition and the tray carry on.
  gtk_widget_hide(w);
  // TRUE stops GTK's default handler from destroying the window, so s->window stays valid and
  // OpenWindow can show it again.
  return TRUE;
}

// GLib calls this from the main loop, not inside the signal handler, so ordinary code is allowed.
// Staying installed means a repeated signal reaches Quit again, where it does nothing, instead of
// killing the process during shutdown.
gboolean onSignal(gpointer) {
  Quit();
  return G_SOURCE_CONTINUE;
}

std::string storageFolder(const std::string& dir) {
  g_mkdir_with_parents(dir.c_str(), 0700);
  // Creating a folder leaves the mode of an existing one alone, so the mode is set separately.
  chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace

void OpenWindow() {
  g_main_context_invoke(
      nullptr,
      +[](gpointer) -> gboolean {
        State* s = g_state;
        // The request may be handled before Run has published its state, after it has ended, or
        // while quitting; then nothing is shown.
        if (s == nullptr || s->quitting) return G_SOURCE_REMOVE;
        GtkWindow* w = GTK_WINDOW(s->window);
        gtk_window_deiconify(w);
        gtk_widget_show(s->window);
        gtk_window_present(w);
        gtk_window_set_keep_above(w, TRUE);
        // Brought forward, then released after a moment so it doesn't stay pinned on top.
        g_timeout_add(
            200,
            +[](gpointer) -> gboolean {
              // Looks g_state up again, because Run may have returned during the 200 ms.
              if (g_state != nullptr) gtk_window_set_keep_above(GTK_WINDOW(g_state->window), FALSE);
              return G_SOURCE_REMOVE;
            },
            nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void OpenView(std::string_view view) {
  OpenWindow();
  // Only letters reach the script, so no caller can make it run anything else.
  std::string name;
  // Capitals, digits and punctuation are dropped, not refused: "settings');x" becomes "settingsx",
  // which cannot close the quoted string in the script.
  for (char c : view) {
    if (c >= 'a' && c <= 'z') name += c;
  }
  // On the heap because the callback may run after this function has returned; the callback's
  // unique_ptr frees it on each path.
  auto* script = new std::string("window.dispatchEvent(new CustomEvent('corvane-view', {detail: '" + name + "'}));");
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        std::unique_ptr<std::string> text(static_cast<std::string*>(data));
        State* s = g_state;
        if (s == nullptr || s->quitting || s->view == nullptr) return G_SOURCE_REMOVE;
        webkit_web_view_evaluate_javascript(s->view, text->c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      script);
}

// May be called repeatedly and from other threads: the work is posted to the main loop, and the
// exchange on `quitting` lets just the first request through.
void Quit() {
  g_main_context_invoke(
      nullptr,
      +[](gpointer) -> gboolean {
        State* s = g_state;
        if (s == nullptr || s->quitting.exchange(true)) return G_SOURCE_REMOVE;
        gtk_widget_hide(s->window);
        if (s->hooks.stopping) s->hooks.stopping();
        // Stopping the engine can take its whole grace period: not on this thread.
        s->shutdown = std::jthread([s] {
          // Startup is joined first, so the shutdown hook never overlaps the startup hook.
          if (s->startup.joinable()) s->startup.join();
          if (s->hooks.shutdown) s->hooks.shutdown();
          s->lifetime.cancel();
          // gtk_main_quit has to run on the thread that is inside gtk_main, so it is posted back.
          // It comes last, which keeps the loop delivering answers while the hook runs.
          g_main_context_invoke(
              nullptr,
              +[](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
              },
              nullptr);
        });
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Blocks until Quit has completed. The one error it returns is a display that cannot be opened,
// before any state is published.
Result<void> Run(const Settings& settings, const OperationTable& ops, Hooks hooks, Logger* log) {
  // Compositing costs about 85 MB and buys nothing for this page.
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return failf("cannot open the display");
  State s;
  s.settings = settings;
  s.ops = &ops;
  s.hooks = std::move(hooks);
  s.log = log;
  g_state = &s;

  std::string dir = storageFolder(settings.storageDir);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                                                   "base-cache-directory", (dir + "/cache").c_str(), nullptr);
  s.web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // No picture a customer appears in is kept on disk.
  webkit_web_context_set_cache_model(s.web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Dates, times and amounts in the page follow the PC's regional settings, not WebKit's en-US.
  auto languages = preferredLanguages([](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  });
  // No regional settings at all (the C locale): the page's own English, not WebKit's POSIX forms.
  if (languages.empty()) languages.push_back("en-US");
  {
    // The array borrows its strings from `languages` and ends with a null pointer, as WebKit
    // expects.
    std::vector<const gchar*> list;
    for (const auto& l : languages) list.push_back(l.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(s.web, list.data());
  }
  webkit_web_context_register_uri_scheme(s.web, std::string(kScheme).c_str(), serveScheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(s.web),
                                                        std::string(kScheme).c_str());
  g_signal_connect(s.web, "download-started", G_CALLBACK(onDownload), nullptr);
  if (settings.automation) {
    webkit_web_context_set_automation_allowed(s.web, TRUE);
    g_signal_connect(s.web, "automation-started", G_CALLBACK(onAutomation), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "corvane", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::corvane", G_CALLBACK(onMessage), nullptr);
  // Injected at document start, so the bridge exists before the page's own scripts run, and in the
  // top frame only.
  WebKitUserScript* script = webkit_user_script_new(bridgeScript(ops).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* ws = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(ws, settings.automation);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(ws, FALSE);
  webkit_settings_set_hardware_acceleration_policy(ws, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The context and the content manager can be set only at construction, so the scheme, the
  // message handler and the script are all prepared before this point.
  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web, "user-content-manager", content,
                                        "settings", ws, "is-controlled-by-automation", settings.automation, nullptr));
  g_object_unref(ws);
  g_object_unref(content);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(onPolicy), nullptr);
  g_signal_connect(s.view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s.window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(s.window), settings.width, settings.height);
  GdkGeometry geo{};
  geo.min_width = settings.minWidth;
  geo.min_height = settings.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  // The window takes over the view, so destroying the window at the end also gives up the view.
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  g_signal_connect(s.window, "delete-event", G_CALLBACK(onDelete), nullptr);
  g_unix_signal_add(SIGTERM, onSignal, nullptr);
  g_unix_signal_add(SIGHUP, onSignal, nullptr);
  g_unix_signal_add(SIGINT, onSignal, nullptr);

  // At most 16 calls run at once and further ones queue. The pool must exist before the page is
  // loaded, since onMessage pushes to it.
  s.pool = g_thread_pool_new(runCall, nullptr, 16, FALSE, nullptr);
  std::promise<void> started;
  s.started = started.get_future().share();
  // The hook runs off the main thread, so the window can appear while it works. Fulfilling the
  // promise releases the waiting calls, and the ready hook is then posted to the main thread
  // unless quitting has begun.
  s.startup = std::jthread([&s, p = std::move(started)]() mutable {
    if (s.hooks.startup) s.hooks.startup(s.lifetime);
    p.set_value();
    g_main_context_invoke(
        nullptr,
        +[](gpointer) -> gboolean {
          State* st = g_state;
          if (st != nullptr && !st->quitting && st->hooks.ready) st->hooks.ready(st->lifetime);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });

  webkit_web_view_load_uri(s.view, (std::string(kOrigin) + "index.html").c_str());
  gtk_widget_show_all(s.window);
  gtk_main();

  // Calls still running finish before the table they use goes away.
  g_thread_pool_free(s.pool, TRUE, TRUE);
  // The shutdown thread joins startup itself, so it must be finished before startup is looked at
  // here; otherwise two threads could join the same one.
  if (s.shutdown.joinable()) s.shutdown.join();
  if (s.startup.joinable()) s.startup.join();
  gtk_widget_destroy(s.window);
  g_object_unref(s.web);
  // Cleared after the widgets are gone. A callback still queued from OpenWindow, OpenView or Quit
  // then finds null and does nothing.
  g_state = nullptr;
  return {};
}

}  // namespace corvane::desktop::shell
