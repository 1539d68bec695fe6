// The real corvane-desktop's tray menu, read and clicked through the indicator's D-Bus menu on
// a private session bus, under a display of its own.

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "agent/pkg/net/http_client.hpp"
#include "agent/pkg/testutil/sims.hpp"
#include "agent/pkg/testutil/testutil.hpp"

// Last: Xlib defines macros (None, Success, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Signal 0 delivers nothing and just tests that the process exists. An ended child that nobody has
// waited for still passes that test, so its state is read too: in /proc it follows the name's
// closing bracket, as in "123 (python) Z".
bool alive(int pid) {
  return kill(pid, 0) == 0 && !testutil::read_text("/proc/" + std::to_string(pid) + "/stat").contains(") Z");
}

// An X server on a display number it picks itself (it writes the number to its output).
class Display {
 public:
  // With -displayfd 1 the server picks a free display, so parallel runs don't collide. A
  // constructor can't use ASSERT, so a timeout leaves name_ empty and the test checks for that.
  explicit Display(const testutil::TempDir& dir)
      : x_({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, testutil::Env{},
           dir.file("xvfb.log")) {
    testutil::eventually([&] {
      std::string out = x_.output();
      for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        // A line without its newline may be half written: "9" could still become "99", so it waits
        // for the next try.
        if (end == std::string::npos) break;
        std::string line = out.substr(at, end - at);
        // Lines made up of digits alone are taken as the number, which skips other messages from
        // the server; "99" becomes ":99".
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) name_ = ":" + line;
        at = end + 1;
      }
      return !name_.empty();
    }, 20s);
  }
  const std::string& name() const { return name_; }
  std::string output() const { return x_.output(); }

 private:
  testutil::Child x_;
  std::string name_;
};

// One item of the exported menu.
struct Item {
  // These defaults are the menu protocol's own. An exporter may leave out a property that has its
  // default value, so a missing one has to read as the value given here.
  int id = 0;
  std::string type = "standard";
  std::string label;
  bool enabled = true;
  bool visible = true;
};

// A client on the private bus, with blocking calls. It finds the program's connections by process
// id and the menu object by introspection, so the test depends on neither a bus name nor an object
// path.
class Bus {
 public:
  explicit Bus(const std::string& address) {
    GError* err = nullptr;
    // The message-bus flag makes GIO register with the daemon and get a unique name; without that,
    // calls to other connections would not be routed.
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (err != nullptr) {
      error_ = err->message;
      g_error_free(err);
    }
  }
  ~Bus() {
    if (conn_ != nullptr) g_object_unref(conn_);
  }
  bool ok() const { return conn_ != nullptr; }
  const std::string& error() const { return error_; }

  // A method call; null when it fails. `params` is consumed.
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* params, const char* reply_type) {
    // GDBus takes over the floating params, so callers don't release them, but they own the reply
    // and must unref it. A reply of another type than reply_type counts as a failure, and so does
    // no answer within 5 seconds. error_ keeps the last failure and isn't cleared by a later
    // success.
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface, method, params,
                                              reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (err != nullptr) {
      error_ = err->message;
      g_error_free(err);
    }
    return r;
  }

  // The unique names of the connections that process `pid` holds.
  std::vector<std::string> namesOf(int pid) {
    GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, "(as)");
    std::vector<std::string> found;
    if (names == nullptr) return found;
    GVariantIter* it = nullptr;
    g_variant_get(names, "(as)", &it);
    const gchar* name = nullptr;
    // "&s" borrows the text from names, so that variant is released after the loop; found holds
    // copies.
    while (g_variant_iter_loop(it, "&s", &name)) {
      // Unique names start with a colon, like ":1.5". Well-known names are aliases of those and
      // would list a connection twice.
      if (name[0] != ':') continue;
      GVariant* p = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
      // A connection can close between the listing and this question; it is passed over.
      if (p == nullptr) continue;
      guint32 owner = 0;
      g_variant_get(p, "(u)", &owner);
      if (static_cast<int>(owner) == pid) found.emplace_back(name);
      g_variant_unref(p);
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    return found;
  }

  // The path of the first object under `path` that offers `iface`, found by introspection.
  std::string find(const std::string& dest, const std::string& path, const char* iface, int depth = 0) {
    // Bounds the recursion, so a deep or self-repeating tree ends with "not found".
    if (depth > 10) return "";
    GVariant* r = call(dest, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
    if (r == nullptr) return "";
    const gchar* xml = nullptr;
    // xml points into r, which is therefore released after the parse and not before.
    g_variant_get(r, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_variant_unref(r);
    if (node == nullptr) return "";
    std::string found;
    // The object itself is tried before its children, and the loop below stops at the first hit,
    // so the search goes depth first.
    if (g_dbus_node_info_lookup_interface(node, iface) != nullptr) found = path;
    for (int i = 0; found.empty() && node->nodes != nullptr && node->nodes[i] != nullptr; i++) {
      // The root's own slash is dropped: "/" and "org" give "/org", where plain joining would give
      // "//org".
      std::string child = (path == "/" ? "" : path) + "/" + node->nodes[i]->path;
      found = find(dest, child, iface, depth + 1);
    }
    g_dbus_node_info_unref(node);
    return found;
  }

 private:
  GDBusConnection* conn_ = nullptr;
  std::string error_;
};

// The lookup gives null both for a missing key and for a value of another type, so either case
// yields the fallback. The text is copied before v, which owns it, is released.
std::string str(GVariant* props, const char* key, std::string fallback) {
  GVariant* v = g_variant_lookup_value(props, key, G_VARIANT_TYPE_STRING);
  if (v == nullptr) return fallback;
  std::string s = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return s;
}
bool flag(GVariant* props, const char* key, bool fallback) {
  GVariant* v = g_variant_lookup_value(props, key, G_VARIANT_TYPE_BOOLEAN);
  if (v == nullptr) return fallback;
  bool b = g_variant_get_boolean(v) != 0;
  g_variant_unref(v);
  return b;
}

// The top-level window of process `pid` titled `title`, through the X server itself.
class XWindows {
 public:
  explicit XWindows(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~XWindows() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // Needs an open display, so check ok() first. Returns 0 when no window matches.
  Window find(int pid, const std::string& title) { return walk(DefaultRootWindow(d_), pid, title); }
  // Viewable means that the window and all its ancestors are mapped. A hidden window still exists
  // but fails this test, which is how the test tells hiding from showing.
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) != 0 && a.map_state == IsViewable;
  }
  // What the window's close button sends.
  void close(Window w) {
    // Asks the program to close the window and leaves the answer to it, where destroying the
    // window from here would skip the program's own handling.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    // Xlib buffers requests; without the flush the message could wait until the next call that
    // needs an answer.
    XFlush(d_);
  }

 private:
  Window walk(Window w, int pid, const std::string& title) {
    // Both the process id and the title have to match, since one process can own several windows.
    if (pidOf(w) == pid) {
      char* name = nullptr;
      bool match = XFetchName(d_, w, &name) != 0 && name != nullptr && title == name;
      if (name != nullptr) XFree(name);
      if (match) return w;
    }
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d_, w, &root, &parent, &kids, &n) != 0) {
      // Stops at the first match; kids belongs to Xlib and is freed whether or not one was found.
      for (unsigned i = 0; found == 0 && i < n; i++) found = walk(kids[i], pid, title);
      if (kids != nullptr) XFree(kids);
    }
    return found;
  }
  int pidOf(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Stays -1 when the window has no such property, which matches no real process.
    int pid = -1;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                           &after, &data) == Success &&
        data != nullptr && n == 1 && format == 32) {
      // Xlib hands out format-32 items as longs, even where a long has 64 bits, so the data is
      // read as unsigned long and not as a 32-bit integer.
      pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return pid;
  }
  ::Display* d_;
};

class TrayMenu : public ::testing::Test {
 protected:
  // Members are built in the order they are declared: top has to come before state, and state
  // before pidfile, which are made from them.
  testutil::TempDir home, runtime, top;
  // Characters a shell would act on: the folder must reach the opener as one plain name.
  std::string state = top.file("state; $(touch pwned) 'x'");
  std::string program = testutil::build_dir() + "/desktop/shell/corvane-desktop";
  // Given both to the program as the engine's address and to the simulated engine as the port to
  // use, so the two meet.
  int engine_port = testutil::free_port();
  std::string pidfile = state + "/engine-child.pid";

  // The program's connection on the bus, and its menu.
  std::string peer, menu;

  // Reads a fresh copy of the menu. A failed call gives an empty list, which the callers' checks
  // for ten items reject, so they try again.
  std::vector<Item> layout(Bus& bus) {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("as"));
    // Parent 0 is the root, depth -1 asks for the whole tree, and the empty name list asks for all
    // properties.
    GVariant* r = bus.call(peer, menu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(iias)", 0, -1, &none), "(u(ia{sv}av))");
    std::vector<Item> items;
    if (r == nullptr) return items;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    // A node is (id, properties, children), so index 2 holds the children.
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); i++) {
      // Each child comes wrapped in a variant of its own: the first step takes the wrapper and the
      // second the node inside. Both are new references and are released at the end of the round.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Item it;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}av)", &it.id, &props, nullptr);
      it.type = str(props, "type", "standard");
      it.label = str(props, "label", "");
      it.enabled = flag(props, "enabled", true);
      it.visible = flag(props, "visible", true);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
      items.push_back(it);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return items;
  }

  // The pointer leads into items and dies when that list is read again, so the test looks a label
  // up anew after each status_is().
  static const Item* labelled(const std::vector<Item>& items, const std::string& label) {
    for (const auto& it : items) {
      if (it.label == label) return &it;
    }
    return nullptr;
  }

  // True means the program answered the event, not that the action is finished. Callers wait for
  // the effect separately.
  bool click(Bus& bus, int id) {
    GVariant* r = bus.call(peer, menu, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r == nullptr) return false;
    g_variant_unref(r);
    return true;
  }
};

// Runs the built program against a simulated engine with its own display, bus and home. It checks
// the menu's order, waits for the poll to report a running engine, then stops and restarts it from
// the menu. After that it hides and reopens the window, opens the logs folder through a recording
// script, and quits. The steps build on each other: items, engine_child and w carry over from one
// to the next.
TEST_F(TrayMenu, ItemsAndTheirActionsThroughTheIndicatorsMenu) {
  // The tray keeps its pictures under the runtime folder, which by the XDG rules must be open to
  // its owner alone.
  chmod(runtime.path().c_str(), 0700);
  std::filesystem::create_directories(state);
  Display display(home);
  ASSERT_FALSE(display.name().empty()) << display.output();
  std::string bus_address = "unix:path=" + runtime.file("bus");
  // With --nofork the daemon stays the process that was started here, so the Child handle refers
  // to the daemon itself.
  testutil::Child dbus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + bus_address},
                       testutil::Env{}, home.file("dbus.log"));
  // The socket file appears when the daemon is listening; connecting earlier would fail.
  ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(runtime.file("bus")); })) << dbus.output();

  // A stand-in file manager, the default for folders: it writes down what it was asked to open.
  std::string opened = home.file("opened");
  // Writes one line per argument, so a folder name split at its spaces would show up as several
  // lines.
  testutil::write_text(home.file("record"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened + "'\n");
  chmod(home.file("record").c_str(), 0755);
  std::filesystem::create_directories(home.file("data/applications"));
  std::filesystem::create_directories(home.file("config"));
  // The two files make the script the handler for inode/directory. They take effect because
  // XDG_DATA_HOME and XDG_CONFIG_HOME below point at the folders they are in.
  testutil::write_text(home.file("data/applications/corvane-test-files.desktop"),
                       "[Desktop Entry]\nType=Application\nName=Files\nExec=" + home.file("record") +
                           " %u\nMimeType=inode/directory;\nNoDisplay=true\n");
  testutil::write_text(home.file("config/mimeapps.list"),
                       "[Default Applications]\ninode/directory=corvane-test-files.desktop\n");

  Json cfg = {{"engine_exe", testutil::sims::python()},
              {"engine_args", {"-m", "corvane", "run"}},
              {"api_base", "http://127.0.0.1:" + std::to_string(engine_port)}};
  testutil::write_text(state + "/agent.json", cfg.dump());
  // The libraries below leave a few allocations behind at exit; anything else leaked still fails.
  testutil::write_text(home.file("lsan.supp"),
                       "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\n");
  // CORVANE_NO_TRAY gets no value because trayOff() would otherwise leave the program without an
  // icon. PYTHONPATH makes "-m corvane" from the configuration load the simulator.
  testutil::Env env = {{"HOME", home.path()},
                       {"LSAN_OPTIONS", "suppressions=" + home.file("lsan.supp")},
                       {"DISPLAY", display.name()},
                       {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                       {"XDG_RUNTIME_DIR", runtime.path()},
                       {"XDG_DATA_HOME", home.file("data")},
                       {"XDG_CONFIG_HOME", home.file("config")},
                       {"CORVANE_DATA_DIR", state},
                       {"CORVANE_MACHINE_KEY", home.file("machine.key")},
                       {"CORVANE_CLOUD", "http://127.0.0.1:1"},
                       {"CORVANE_NO_TRAY", std::nullopt},
                       {"CORVANE_TEST_AUTOMATION", std::nullopt},
                       {"CORVANE_SIM_PORT", std::to_string(engine_port)},
                       {"CORVANE_SIM_VISIT_SECONDS", "off"},
                       {"CORVANE_SIM_CHILD_PIDFILE", pidfile},
                       {"PYTHONPATH", testutil::source_dir() + "/tools/engine-sim"}};
  // Declared after display and dbus, so it is destroyed before the servers it talks to.
  testutil::Child app({program}, env, home.file("desktop.log"));

  Bus bus(bus_address);
  ASSERT_TRUE(bus.ok()) << bus.error();
  // The indicator exports its menu on one of the program's connections.
  ASSERT_TRUE(testutil::eventually([&] {
    // A process can hold several bus connections, so each is searched until one has the menu. The
    // tray may not exist yet, hence the retries.
    for (const auto& name : bus.namesOf(app.pid())) {
      if (!(menu = bus.find(name, "/", "com.canonical.dbusmenu")).empty()) {
        peer = name;
        return true;
      }
    }
    return false;
  }, 30s)) << app.output();

  // The menu as staff see it, top to bottom.
  std::vector<Item> items;
  ASSERT_TRUE(testutil::eventually([&] { return (items = layout(bus)).size() == 10; }, 20s)) << bus.error();
  // An empty label isn't compared: separators have none, and the status text depends on how far
  // the engine has come.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"standard", ""},        {"separator", ""},          {"standard", "Open dashboard"},
      {"standard", "Check this PC"}, {"separator", ""},       {"standard", "Start recognition"}, {"standard", "Stop recognition"},
      {"standard", "Open logs folder"}, {"separator", ""}, {"standard", "Quit Corvane"}};
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(items[i].type, want[i].first) << i;
    if (!want[i].second.empty()) {
      EXPECT_EQ(items[i].label, want[i].second) << i;
    }
    EXPECT_TRUE(items[i].visible) << i;
  }
  EXPECT_FALSE(items[0].enabled) << "the status line is never clickable";

  // The poll puts the engine's state in the status line and enables the one action that fits.
  auto status_is = [&](const std::string& text) {
    // Replaces items on each try, so the checks after a successful wait look at the layout that
    // had this text.
    items = layout(bus);
    return items.size() == 10 && items[0].label == text;
  };
  // describe() gives this text for a reachable engine with no cameras in its status. The long
  // limit covers the engine's start and the first poll, which comes a full period after the menu
  // is built.
  ASSERT_TRUE(testutil::eventually([&] { return status_is("Running — no cameras configured"); }, 60s))
      << (items.empty() ? bus.error() : items[0].label) << app.output() << testutil::read_text(state + "/engine.log");
  EXPECT_FALSE(labelled(items, "Start recognition")->enabled);
  EXPECT_TRUE(labelled(items, "Stop recognition")->enabled);
  ASSERT_TRUE(testutil::exists(pidfile));
  int engine_child = std::stoi(testutil::read_text(pidfile));
  ASSERT_TRUE(alive(engine_child));

  // Stop recognition: the engine ends and the menu says so at once.
  std::filesystem::remove(pidfile);
  ASSERT_TRUE(click(bus, labelled(items, "Stop recognition")->id)) << bus.error();
  EXPECT_TRUE(testutil::eventually([&] { return !alive(engine_child); }, 30s));
  // stopEngine() refreshes as soon as the stop operation returns, so the new text doesn't depend
  // on the next poll.
  ASSERT_TRUE(testutil::eventually([&] { return status_is("Stopped"); }, 30s)) << items[0].label;
  EXPECT_TRUE(labelled(items, "Start recognition")->enabled);
  EXPECT_FALSE(labelled(items, "Stop recognition")->enabled);

  // Start recognition: a new engine answers.
  ASSERT_TRUE(click(bus, labelled(items, "Start recognition")->id)) << bus.error();
  ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(pidfile); }, 30s)) << app.output();
  EXPECT_TRUE(testutil::eventually([&] { return status_is("Running — no cameras configured"); }, 30s)) << items[0].label;
  // Takes the new engine's process id, because the last check is about this engine and not the one
  // stopped above.
  engine_child = std::stoi(testutil::read_text(pidfile));

  // Closing the window hides it; Open dashboard brings it back.
  XWindows x(display.name());
  ASSERT_TRUE(x.ok());
  Window w = 0;
  ASSERT_TRUE(testutil::eventually([&] { return (w = x.find(app.pid(), "Corvane")) != 0 && x.viewable(w); }, 20s));
  x.close(w);
  // The same window id is asked about throughout: it stops being viewable and later becomes
  // viewable again, so the window was hidden and not rebuilt.
  ASSERT_TRUE(testutil::eventually([&] { return !x.viewable(w); }));
  EXPECT_TRUE(alive(app.pid()));
  ASSERT_TRUE(click(bus, labelled(items, "Open dashboard")->id)) << bus.error();
  EXPECT_TRUE(testutil::eventually([&] { return x.viewable(w); }));
  // Check this PC brings it back too, on that view.
  x.close(w);
  ASSERT_TRUE(testutil::eventually([&] { return !x.viewable(w); }));
  ASSERT_TRUE(click(bus, labelled(items, "Check this PC")->id)) << bus.error();
  EXPECT_TRUE(testutil::eventually([&] { return x.viewable(w); }));

  // Open logs folder: the folder reaches the opener as one argument, as it is (GIO hands a local
  // folder over as its path or its URI, as the opener's entry asks), and no shell read it.
  ASSERT_TRUE(click(bus, labelled(items, "Open logs folder")->id)) << bus.error();
  // The URI form has its special characters escaped, a space as %20 for example, so both spellings
  // are prepared for the comparison.
  gchar* uri = g_filename_to_uri(state.c_str(), nullptr, nullptr);
  std::string want_uri = uri;
  g_free(uri);
  ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(opened); }, 20s)) << app.output();
  // The script's redirection creates the file before anything is written to it, so its existence
  // isn't enough and the content gets a wait of its own.
  EXPECT_TRUE(testutil::eventually([&] {
    std::string got = testutil::read_text(opened);
    // One line and nothing more: a second argument would add another line and fail the comparison.
    return got == state + "\n" || got == want_uri + "\n";
  })) << testutil::read_text(opened);
  // A shell reading the name would run its touch command and leave this file in its working
  // folder. The test's own folder and the one holding the state folder are checked.
  EXPECT_FALSE(testutil::exists("pwned"));
  EXPECT_FALSE(testutil::exists(top.file("pwned")));

  // Quit Corvane: the engine stops and the program ends.
  ASSERT_TRUE(click(bus, labelled(items, "Quit Corvane")->id)) << bus.error();
  // The exit status must be 0, so a crash or a leak reported at exit fails here too.
  EXPECT_EQ(app.wait(40s), 0) << app.output();
  EXPECT_FALSE(alive(engine_child));
}

}  // namespace
}  // namespace corvane
