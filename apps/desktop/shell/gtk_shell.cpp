#include "shell/gtk_shell.h"
#include "core/process.h"

#include "core/channel.h"
#include "core/encoding.h"
#include "core/event_sink.h"
#include "core/json.h"
#include "core/random.h"
#include "core/text.h"
#include "core/task_pool.h"
#include "ipc/dispatcher.h"
#include "ipc/message.h"
#include "logger/logger.h"
#include "shell/call_gate.h"
#include "shell/exit_rules.h"
#include "shell/navigation_rules.h"
#include "shell/local_files.h"
#include "shell/open_dialog.h"
#include "shell/picked_paths.h"
#include "shell/opener.h"
#include "shell/single_instance.h"
#include "shell/startup_failure.h"
#include "shell/startup_marks.h"
#include "updater/version.h"
#include "core/paths.h"
#include "core/private_tree.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmor::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kHandlerName = "velmor";
// The handler and the key live in a script world of their own: the page's
// scripts (and every frame's) never see either, whatever they override.
constexpr const char* kBridgeWorld = "velmor-bridge";
constexpr const char* kBridgeEvent = "velmor-ipc";
constexpr std::string_view kTrayIconAsset = "/velmor.svg";
// The page's start call, run by the shell in each app document.
constexpr std::string_view kStartScriptAsset = "/start.js";
// The bus name a desktop's tray host (its StatusNotifierWatcher) owns.
constexpr const char* kTrayWatcherName = "org.kde.StatusNotifierWatcher";

bool is_app_url(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(std::string(kAppOrigin) + "/");
}

// JSON as a JavaScript expression: ASCII only (so U+2028 and friends cannot
// end a line) and never an exception for text that is not UTF-8.
template <class J>
std::string js_value(const J& value) {
  return value.dump(-1, ' ', true, J::error_handler_t::replace);
}

// Runs `fn` on the main loop's thread. `alive` tells whether the shell still
// exists when it gets there.
void run_on_main(std::shared_ptr<std::atomic<bool>> alive, std::function<void()> fn) {
  struct Job {
    std::shared_ptr<std::atomic<bool>> alive;
    std::function<void()> fn;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        if (job->alive->load()) job->fn();
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(alive), std::move(fn)}, [](gpointer data) { delete static_cast<Job*>(data); });
}

// A weak reference to a web view that any thread may hold; only the main
// thread resolves it.
class ViewRef {
 public:
  explicit ViewRef(WebKitWebView* view) { g_weak_ref_init(&ref_, view); }
  ~ViewRef() { g_weak_ref_clear(&ref_); }
  ViewRef(const ViewRef&) = delete;
  ViewRef& operator=(const ViewRef&) = delete;
  // A new reference, or null when the view is gone.
  WebKitWebView* get() { return static_cast<WebKitWebView*>(g_weak_ref_get(&ref_)); }

 private:
  GWeakRef ref_;
};

void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// What the page posted, waiting for the delivery thread; or, from the setup
// hook's thread, commands let through early (`early`) or the hook's end
// (`setup_done`), which the delivery thread takes in the same order.
struct Delivery {
  std::shared_ptr<ViewRef> view;
  std::string text;
  std::vector<std::string> early;
  bool setup_done = false;
  // The start failed with this message (refuse_calls_after_failed_start).
  std::optional<std::string> start_failure;
};

class Shell;

struct ViewContext {
  Shell* shell;
  WebKitWebView* view;
  WebKitUserContentManager* content;
};

class Shell final : public App, public core::EventSink {
 public:
  Shell(const AppContext& context, const ShellOptions& options, ShellHooks hooks, ipc::CommandRegistry registry,
        SingleInstance* instance)
      : context_(context),
        options_(options),
        hooks_(std::move(hooks)),
        registry_(std::move(registry)),
        pool_(core::default_task_pool()),
        dispatcher_(registry_, states_, pool_),
        instance_(instance) {
    states_.manage(picked_);
  }

  core::Result<ShellExit> run();
  // On the main thread once the setup hook has returned.
  void finish_setup(const core::Status& status);
  void window_up_soon();
  void after_window_up();

  // Stops taking calls and events. The object itself stays: command tasks
  // still running while the process ends may reach the states through it.
  void stop() {
    alive_->store(false);
    deliveries_.close();
    if (delivery_thread_.joinable()) delivery_thread_.join();
    if (instance_ != nullptr) instance_->stop_serving();
  }

  // ---- App ----
  core::EventSink& events() override { return *this; }
  ipc::ManagedStates& states() override { return states_; }
  core::TaskPool& pool() override { return pool_; }
  void show_main_window() override;
  void request_exit(int code) override;
  core::Status create_tray(TrayMenu entry) override;
  void let_calls_through(std::vector<std::string> commands) override {
    deliveries_.send(Delivery{nullptr, {}, std::move(commands), false});
  }
  void refuse_calls_after_failed_start(std::string message) override {
    Delivery failed;
    failed.start_failure = std::move(message);
    deliveries_.send(std::move(failed));
  }
  core::Status make_tray(TrayMenu entry);

  // ---- EventSink: from any thread ----
  void emit(std::string_view event, const json& payload) override;

 private:
  core::Status build_web_context();
  WebKitWebView* create_view(bool automation);
  void build_main_window();
  void begin_shutdown();
  void deliver_loop();
  void deliver(Delivery delivery);
  void refuse_after_failed_start(const Delivery& delivery, const std::string& message);
  void answer(const std::shared_ptr<ViewRef>& view, std::uint32_t id, const ordered_json& value);
  void open_dialog(const DialogRequest& request, ipc::Reply::Send send);
  void show_native_dialog(const DialogRequest& request, ipc::Reply::Send send);
  void finish_dialog(const DialogRequest& request, const ipc::Reply::Send& send, std::vector<fs::path> chosen);
  void save_dialog(const DialogRequest& request, ipc::Reply::Send send);
  void show_native_save_dialog(const DialogRequest& request, ipc::Reply::Send send);
  void finish_save_dialog(const DialogRequest& request, const ipc::Reply::Send& send, std::optional<fs::path> chosen);
  void write_chosen_text_file(const DialogRequest& request, const ipc::Reply::Send& send);
  std::vector<fs::path> local_file_roots() const;
  void serve_local_file(WebKitURISchemeRequest* request);
  void install_window_icon();
  fs::path tray_icon_dir();

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
  static void on_view_destroy(GtkWidget* widget, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer);
  static void on_main_destroy(GtkWidget*, gpointer self);
  static void on_tray_item(GtkMenuItem* item, gpointer self);
  static void on_tray_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_tray_host_vanished(GDBusConnection*, const gchar*, gpointer self);
  void show_tray();
  void drop_tray();
  static gboolean on_tray_check(gpointer self);
  static gboolean on_quit_signal(gpointer self);
  static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data);
  static void on_save_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data);
  static void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                    guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer self);

  const AppContext context_;
  ShellOptions options_;
  ShellHooks hooks_;
  ipc::CommandRegistry registry_;
  ipc::ManagedStates states_;
  core::TaskPool& pool_;
  ipc::Dispatcher dispatcher_;
  SingleInstance* instance_;
  std::shared_ptr<PickedPaths> picked_ = std::make_shared<PickedPaths>();

  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  bool present_queued_ = false;  // a show request waits for the window to be realized
  core::Channel<Delivery> deliveries_;
  std::thread delivery_thread_;
  // The setup hook's thread; calls wait for it to be done unless let through.
  std::thread setup_thread_;
  CallGate<Delivery> gate_;  // the delivery thread's
  std::optional<core::Error> setup_failure_;  // main thread only
  std::thread::id main_thread_ = std::this_thread::get_id();

  std::string ipc_key_;
  std::string bridge_script_;  // the bridge's world: holds the key
  std::string page_script_;    // the page's world: __VELMOR_IPC__
  HandoffLimiter handoffs_;    // main thread only
  WebKitWebContext* web_context_ = nullptr;
  // WebKit's helper processes write their stores with the usual umask.
  std::unique_ptr<core::PrivateTreeKeeper> webview_files_;
  GtkWidget* main_window_ = nullptr;
  WebKitWebView* main_view_ = nullptr;
  std::vector<WebKitWebView*> views_;  // every live view of ours, main thread only
  // The indicator exists only while a tray host's watcher owns its bus name:
  // without one the library falls back to retrying and to a status icon of
  // its own, which reads freed memory.
  AppIndicator* tray_ = nullptr;
  GtkWidget* tray_widget_menu_ = nullptr;  // ours, kept across indicators
  fs::path tray_dir_;
  guint tray_watch_ = 0;
  guint tray_check_ = 0;  // the pending look at whether the indicator registered
  int tray_remakes_ = 0;  // since the tray host appeared
  TrayMenu tray_menu_;
  bool shutting_down_ = false;
  bool probe_sent_ = false;
  // The after_window_shown hook runs once both are true and the page has
  // had a moment, or kWindowUpLimitMs after the setup hook at the latest.
  bool setup_done_ = false;
  bool page_loaded_ = false;
  bool after_window_shown_ran_ = false;
  static constexpr guint kWindowUpSettleMs = 1000;
  static constexpr guint kWindowUpLimitMs = 10000;
  ShellExit exit_;
  // The uri-list of the drag over the window (WebKit asks for the data while
  // the drag moves; the drop itself brings none).
  GdkDragContext* drag_context_ = nullptr;
  std::string drag_uris_;
};

// ---- building ----------------------------------------------------------------

core::Status Shell::build_web_context() {
  auto key = core::secure_random_bytes(16);
  if (!key.ok()) return std::move(key).error().context("Failed to create the IPC key");
  ipc_key_ = core::hex_encode(*key);
  // Our top frame only (the allow-list keeps both off any other page). The
  // page posts through __VELMOR_IPC__, which fires a DOM event with the text;
  // the bridge's world, which page scripts cannot reach, adds the key and
  // calls the handler. What the page's world uses is taken at document start,
  // before any page script runs, so overriding prototypes later changes
  // nothing; a string crosses worlds as it is.
  // A message the bridge took is marked so (the event is cancelled), and
  // post() answers whether it was: the worlds' scripts run at document start
  // in no set order, so the bridge also tells the page ("{2}-ready") when it
  // starts listening, for a message posted before.
  bridge_script_ = fmt::format(
      "(function(){{var h=window.webkit.messageHandlers.{0},k=\"{1}\";"
      "document.addEventListener(\"{2}\",function(e){{if(typeof e.detail===\"string\"){{"
      "h.postMessage(k+e.detail);e.preventDefault();}}}},true);"
      "document.dispatchEvent(new Event(\"{2}-ready\"));}})();",
      kHandlerName, ipc_key_, kBridgeEvent);
  page_script_ = fmt::format(
      "(function(){{var S=String,E=CustomEvent,fire=EventTarget.prototype.dispatchEvent.bind(document);"
      "Object.defineProperty(window,\"__VELMOR_IPC__\",{{value:Object.freeze({{post:function(m){{"
      "return !fire(new E(\"{0}\",{{detail:S(m),cancelable:true}}));}}}}),writable:false,configurable:false,"
      "enumerable:false}});}})();",
      kBridgeEvent);

  auto data_dir = core::resolve_app_data_dir();
  const fs::path base = data_dir.ok() ? *data_dir / "webview" : fs::temp_directory_path() / "velmor-webview";
  // The web view's storage is the user's alone: made before WebKit creates
  // it, and kept so for what WebKit adds while the program runs. The
  // database's files wait for the start to take the database.
  if (data_dir.ok()) (void)core::make_private_tree(*data_dir, core::database_files(*data_dir));
  startup_mark("data-dir-private");
  if (auto kept = core::PrivateTreeKeeper::start(base); kept.ok()) webview_files_ = std::move(kept).value();
  else logger::warn("shell", "The web view's files are not watched: " + kept.error().full_message());
  startup_mark("webview-files-kept");
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (base / "data").c_str(), "base-cache-directory", (base / "cache").c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(), on_scheme_request, this,
                                         nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return core::ok();
}

WebKitWebView* Shell::create_view(bool automation) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* vc = new ViewContext{this, nullptr, content};
  g_signal_connect(content, (std::string("script-message-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_script_message), vc);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kHandlerName, kBridgeWorld);
  const std::string allow = std::string(kAppOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      bridge_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kBridgeWorld, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  WebKitUserScript* page = webkit_user_script_new(page_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(page);
  // The page's start call (its configuration) goes out as the document
  // starts, before the page's own scripts are fetched and run.
  if (const EmbeddedAsset* start = find_asset(context_.assets, kStartScriptAsset)) {
    const std::string text(start->data);
    WebKitUserScript* call = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, call);
    webkit_user_script_unref(call);
  }

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-access-clipboard", FALSE, "allow-file-access-from-file-urls",
      FALSE, "allow-universal-access-from-file-urls", FALSE, "allow-top-navigation-to-data-urls", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-html5-database", FALSE,
      // The voice conversation records through the page's media capture;
      // under automation the capture devices are WebKit's mock ones.
      "enable-media-stream", TRUE, "enable-mock-capture-devices", automation ? TRUE : FALSE,
      nullptr);
  // The page is flat boxes and text: painted on the CPU it looks the same,
  // while compositing it through GL held about a hundred megabytes more in
  // the web process (on software GL) and rendered the whole window again for
  // every frame of an animation, such as a fading scrollbar. WebDriver's
  // views keep GL: the driver's screenshot of a CPU-painted view waits for a
  // frame that a page at rest never draws.
  if (!automation) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);  // the view keeps it
  vc->view = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), vc);
  g_signal_connect(view, "create", G_CALLBACK(on_create), vc);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), vc);
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroy), vc);
  views_.push_back(view);
  return view;
}

void Shell::install_window_icon() {
  const EmbeddedAsset* icon = find_asset(context_.assets, kTrayIconAsset);
  if (icon == nullptr) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->data.data()),
                                          icon->data.size(), nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
  if (ok) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
      gtk_window_set_default_icon(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

void Shell::build_main_window() {
  const WindowConfig& w = context_.window;
  main_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(main_window_), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(main_window_), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(main_window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(main_window_, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(main_window_, "destroy", G_CALLBACK(on_main_destroy), this);

  main_view_ = create_view(false);
  startup_mark("view-created");
  g_signal_connect(main_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // Before WebKit's own handlers, which still give the page its drop events.
  g_signal_connect(main_view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  g_signal_connect(main_view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  gtk_container_add(GTK_CONTAINER(main_window_), GTK_WIDGET(main_view_));
  // Driven by WebDriver, the app's page runs in the driver's windows alone: a
  // second copy here would do the page's start-up work again (the update
  // check, the notice after an update) where no test sees it.
  if (!options_.automation) webkit_web_view_load_uri(main_view_, std::string(kAppStartUrl).c_str());
}

core::Result<ShellExit> Shell::run() {
  g_set_prgname("velmor");
  gdk_set_program_class(context_.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return core::Error("cannot open display");
  startup_mark("gtk-init");
  set_startup_dialog_available(true);
  VELMOR_TRY(build_web_context());
  startup_mark("web-context");
  build_main_window();
  startup_mark("page-load-started");
  // After the page's load has started: reading the icon loads the SVG
  // reader's module, some 15 ms that the page need not wait for.
  install_window_icon();

  // The window and its page start while the setup hook builds the states on
  // a thread of its own: the page's calls wait for the hook (or for the
  // states of their command), so no command runs before its states exist.
  // Both are threads of their own: the delivery blocks on its channel for the
  // whole session, and the hook waits on the keyring, the database and tasks
  // it spawns on the pool, so it must not be one of them.
  delivery_thread_ = std::thread([this] { deliver_loop(); });
  gtk_widget_show_all(main_window_);
  startup_mark("window-shown");
  setup_thread_ = std::thread([this] {
    core::Status status = hooks_.setup ? hooks_.setup(*this) : core::ok();
    startup_mark("setup-done");
    Delivery done;
    done.setup_done = true;
    deliveries_.send(std::move(done));
    run_on_main(alive_, [this, status = std::move(status)] { finish_setup(status); });
  });

  // The request line is read on the instance's own thread; only a complete
  // request reaches the main loop.
  if (instance_ != nullptr && instance_->primary())
    instance_->serve([this] { run_on_main(alive_, [this] { show_main_window(); }); });
  // A request to end from outside (a logout, kill, Ctrl+C) quits as the
  // tray's "Salir" does, so the external servers are stopped, not left to
  // die with us. Each source goes with its first signal: a second one ends
  // the process at once.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_quit_signal, this);
  gtk_main();
  setup_thread_.join();
  if (setup_failure_) return std::move(*setup_failure_);
  if (hooks_.on_final_exit) hooks_.on_final_exit(*this);
  return exit_;
}

void Shell::finish_setup(const core::Status& status) {
  if (!status.ok()) {
    // A start that could not go on tells the user why before the end.
    if (const auto* failure = status.error().payload<StartupFailure>()) show_startup_failure_over_window(*failure);
    setup_failure_ = status.error();
    begin_shutdown();
    return;
  }
  setup_done_ = true;
  // Should the page never finish loading, the work starts all the same.
  g_timeout_add(kWindowUpLimitMs, [](gpointer data) -> gboolean {
    static_cast<Shell*>(data)->after_window_up();
    return G_SOURCE_REMOVE;
  }, this);
  if (page_loaded_) window_up_soon();
}

void Shell::window_up_soon() {
  // The page becomes usable a little after its load ends (its own wait,
  // its first frames); work that reads much would compete with them.
  g_timeout_add(kWindowUpSettleMs, [](gpointer data) -> gboolean {
    static_cast<Shell*>(data)->after_window_up();
    return G_SOURCE_REMOVE;
  }, this);
}

void Shell::after_window_up() {
  if (after_window_shown_ran_ || shutting_down_ || !hooks_.after_window_shown) return;
  after_window_shown_ran_ = true;
  hooks_.after_window_shown(*this);
}

// ---- window and exit -------------------------------------------------------------

void Shell::show_main_window() {
  if (main_window_ == nullptr) return;
  // A second launch may ask while the window is still being shown (a nested
  // main loop inside its realize): presenting a visible window that has no
  // GdkWindow yet aborts, so the request waits until it has one.
  if (gtk_widget_get_visible(main_window_) && !gtk_widget_get_realized(main_window_)) {
    if (present_queued_) return;
    present_queued_ = true;
    g_timeout_add(50, [](gpointer data) -> gboolean {
      auto* shell = static_cast<Shell*>(data);
      if (shell->main_window_ == nullptr) return G_SOURCE_REMOVE;
      if (gtk_widget_get_visible(shell->main_window_) && !gtk_widget_get_realized(shell->main_window_))
        return G_SOURCE_CONTINUE;
      shell->present_queued_ = false;
      shell->show_main_window();
      return G_SOURCE_REMOVE;
    }, this);
    return;
  }
  gtk_window_deiconify(GTK_WINDOW(main_window_));
  gtk_widget_show(main_window_);
  if (gtk_widget_get_window(main_window_) != nullptr) gtk_window_present(GTK_WINDOW(main_window_));
}

void Shell::request_exit(int code) {
  switch (decide_exit(code, quitting_flag().load(std::memory_order_acquire))) {
    case ExitDecision::Prevent:
      logger::debug("shell", fmt::format("Exit with code {} prevented; the app keeps running in the tray", code));
      return;
    case ExitDecision::Exit:
      exit_ = {code, false};
      break;
    case ExitDecision::Restart:
      exit_ = {kExitOk, true};
      break;
  }
  begin_shutdown();
}

void Shell::begin_shutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  // Automation windows first; the main window's destruction runs the
  // shutdown listener.
  std::vector<GtkWidget*> windows;
  for (WebKitWebView* view : views_)
    if (view != main_view_) windows.push_back(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  for (GtkWidget* window : windows) gtk_widget_destroy(window);
  if (main_window_ != nullptr) gtk_widget_destroy(main_window_);
  gtk_main_quit();
}

gboolean Shell::on_delete_event(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;  // closing only hides; the tray brings it back
}

gboolean Shell::on_quit_signal(gpointer self) {
  logger::info("shell", "Asked to end by a signal: quitting");
  quitting_flag().store(true, std::memory_order_release);
  static_cast<Shell*>(self)->request_exit(kExitOk);
  return G_SOURCE_REMOVE;
}

void Shell::on_main_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->main_window_ = nullptr;
  shell->main_view_ = nullptr;
  if (shell->hooks_.on_main_window_destroyed) shell->hooks_.on_main_window_destroyed(*shell);
}

// ---- the app's scheme ---------------------------------------------------------------

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* request_path = webkit_uri_scheme_request_get_path(request);
  if (is_app_url(uri) && request_path != nullptr && std::string_view(request_path).starts_with(kLocalFilePrefix)) {
    shell->serve_local_file(request);
    return;
  }
  const EmbeddedAsset* asset =
      is_app_url(uri) ? find_asset(shell->context_.assets, webkit_uri_scheme_request_get_path(request)) : nullptr;
  static constexpr std::string_view kNotFound = "Not Found";
  const std::string_view body = asset != nullptr ? asset->data : kNotFound;
  if (startup_marks_enabled()) startup_mark(std::string("served ") + (request_path != nullptr ? request_path : ""));
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  if (asset != nullptr) {
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // WebKit takes this as the bare media type; parameters would make style
    // sheets fail the type check. Text files are UTF-8 (the page says so too).
    const std::string_view type = media_type_for(asset->path);
    webkit_uri_scheme_response_set_content_type(response, std::string(type.substr(0, type.find(';'))).c_str());
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
  }
  // The header map replaces what the response knew, so it repeats the type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type",
                              asset != nullptr ? std::string(media_type_for(asset->path)).c_str()
                                               : "text/plain; charset=utf-8");
  soup_message_headers_append(headers, "Content-Security-Policy", shell->context_.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- navigation and permissions ---------------------------------------------------------

gboolean Shell::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  Shell* shell = static_cast<ViewContext*>(data)->shell;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri != nullptr ? uri : "";
  const char* current = webkit_web_view_get_uri(view);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && may_navigate(target, current != nullptr ? current : "")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Addresses come from the page: the log keeps only their start.
  const std::string shown(core::safe_truncate(target, 200));
  if (is_openable_link(target)) {
    if (!shell->handoffs_.allow(webkit_navigation_action_is_user_gesture(action), HandoffLimiter::Clock::now())) {
      logger::warn("shell", "Link not opened: too many without a click: " + shown);
    } else if (auto opened = open_link(target); !opened.ok()) {
      logger::warn("shell", "Failed to open link: " + opened.error().full_message());
    }
  } else if (!target.empty()) {
    logger::warn("shell", "Navigation refused: " + shown);
  }
  return TRUE;
}

GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no second window; links were handed to the opener by the policy
}

gboolean Shell::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // Only our own page is ever shown; it may send desktop notifications
  // ("Respuesta lista") and use the microphone for the voice conversation.
  // Everything else (camera, screen, location, ...) is refused.
  bool allow = WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request);
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const char* uri = webkit_web_view_get_uri(view);
    allow = may_capture_media(uri ? uri : "", webkit_user_media_permission_is_for_audio_device(media),
                              webkit_user_media_permission_is_for_video_device(media) ||
                                  webkit_user_media_permission_is_for_display_device(media));
  }
  if (allow) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

void Shell::on_view_destroy(GtkWidget* widget, gpointer data) {
  auto* vc = static_cast<ViewContext*>(data);
  std::erase(vc->shell->views_, WEBKIT_WEB_VIEW(widget));
  g_signal_handlers_disconnect_by_data(vc->content, vc);
  g_signal_handlers_disconnect_by_data(widget, vc);
  delete vc;
}

namespace {

// The page's own marks and load steps in its clock, with that clock's
// reading now, so the shell can move them into the marks' clock.
constexpr const char* kPageMarksScript =
    "var n=performance.getEntriesByType('navigation')[0]||{},m={};"
    "['responseEnd','domInteractive','domContentLoadedEventEnd','loadEventEnd'].forEach(function(k){m['nav-'+k]=n[k];});"
    "performance.getEntriesByType('mark').forEach(function(e){m[e.name]=e.startTime;});"
    "performance.getEntriesByType('resource').forEach(function(e){m['fetched '+e.name.replace(/^.*\\//,'')]=e.responseEnd;});"
    "m.now=performance.now();return JSON.stringify(m);";

// The page's marks as start-up marks: each page time moved by the page
// clock's distance to ours at "now".
void print_page_marks(GObject* source, GAsyncResult* result) {
  const double now = monotonic_ms();
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error != nullptr) g_error_free(error);
  if (value == nullptr) return;
  gchar* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  g_object_unref(value);
  auto marks = nlohmann::json::parse(raw != nullptr ? raw : "", nullptr, false);
  g_free(raw);
  if (!marks.is_object() || !marks.contains("now") || !marks["now"].is_number()) return;
  const double offset = now - marks["now"].get<double>();
  for (const auto& [name, at] : marks.items())
    if (name != "now" && at.is_number() && at.get<double>() > 0)
      std::fputs(fmt::format("velmor-startup-probe: mark page {} {:.3f}\n", name, at.get<double>() + offset).c_str(),
                 stdout);
  std::fflush(stdout);
}

}  // namespace

void Shell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (!shell->page_loaded_) {
    shell->page_loaded_ = true;
    if (shell->setup_done_) shell->window_up_soon();
  }
  if (!shell->options_.startup_probe || shell->probe_sent_) return;
  shell->probe_sent_ = true;
  // Resolves after the first frame that shows the rendered page; the page's
  // marks are read then and again once the start has settled.
  static const std::string probe =
      std::string("await new Promise(function(done){function wait(){"
                  "if(document.querySelector('#root > *'))requestAnimationFrame(function(){requestAnimationFrame(done);});"
                  "else requestAnimationFrame(wait);}wait();});") +
      kPageMarksScript;
  webkit_web_view_call_async_javascript_function(
      view, probe.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        print_page_marks(source, result);
        std::cout << "velmor-startup-probe: first-paint" << std::endl;
        g_timeout_add_seconds(
            4,
            [](gpointer data) -> gboolean {
              auto* view = static_cast<WebKitWebView*>(data);
              webkit_web_view_call_async_javascript_function(
                  view, kPageMarksScript, -1, nullptr, nullptr, nullptr, nullptr,
                  [](GObject* source, GAsyncResult* result, gpointer) { print_page_marks(source, result); }, nullptr);
              g_object_unref(view);
              return G_SOURCE_REMOVE;
            },
            g_object_ref(source));
      },
      nullptr);
}

// ---- automation (WebDriver) -----------------------------------------------------------

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  auto* shell = static_cast<Shell*>(self);
  webkit_application_info_set_name(info, shell->context_.product_name.c_str());
  if (auto version = updater::parse_semver(shell->context_.version); version.ok())
    webkit_application_info_set_version(info, version->major, version->minor, version->patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), self);
}

WebKitWebView* Shell::on_create_automation_view(WebKitAutomationSession*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), shell->context_.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), shell->context_.window.width, shell->context_.window.height);
  WebKitWebView* view = shell->create_view(true);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  gtk_widget_show_all(window);
  return view;
}

// ---- IPC ---------------------------------------------------------------------------------

void Shell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* vc = static_cast<ViewContext*>(data);
  Shell* shell = vc->shell;
  // Only our own page, in the top frame (the only place that holds the key).
  if (!is_app_url(webkit_web_view_get_uri(vc->view))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* raw = jsc_value_to_string(value);
  std::string text(raw != nullptr ? raw : "");
  g_free(raw);
  const std::string& key = shell->ipc_key_;
  unsigned char diff = text.size() < key.size() ? 1 : 0;
  for (std::size_t i = 0; i < key.size() && i < text.size(); ++i)
    diff |= static_cast<unsigned char>(text[i] ^ key[i]);
  if (diff != 0) {
    logger::warn("shell", "IPC message without the page's key refused");
    return;
  }
  text.erase(0, key.size());
  if (startup_marks_enabled()) startup_mark("ipc " + text.substr(0, text.find(',')));
  shell->deliveries_.send(Delivery{std::make_shared<ViewRef>(vc->view), std::move(text)});
}

void Shell::deliver_loop() {
  // The delivery thread's: set once the start has failed.
  std::optional<std::string> start_failure;
  while (auto delivery = deliveries_.recv()) {
    std::vector<Delivery> now;
    if (delivery->start_failure) {
      start_failure = std::move(delivery->start_failure);
      now = gate_.open();
    } else if (start_failure) {
      now.push_back(std::move(*delivery));
    } else if (delivery->setup_done) {
      now = gate_.open();
    } else if (!delivery->early.empty()) {
      now = gate_.let_through(delivery->early);
    } else if (gate_.is_open()) {
      now.push_back(std::move(*delivery));
    } else {
      std::string command = ipc::find_command_name(delivery->text).value_or("");
      if (gate_.admits(command)) now.push_back(std::move(*delivery));
      else gate_.hold(std::move(*delivery), std::move(command));
    }
    for (Delivery& d : now) {
      if (start_failure) refuse_after_failed_start(d, *start_failure);
      else deliver(std::move(d));
    }
  }
}

void Shell::refuse_after_failed_start(const Delivery& delivery, const std::string& message) {
  if (delivery.view == nullptr) return;
  const auto failure = ipc::find_failure_id(delivery.text);
  if (!failure) return;
  ordered_json value;
  value["startup_failed"] = true;
  value["message"] = message;
  std::string script = fmt::format("window.__VELMOR_IPC_RECEIVE__&&window.__VELMOR_IPC_RECEIVE__({},{})", *failure,
                                   js_value(value));
  run_on_main(alive_, [view = delivery.view, script = std::move(script)] {
    if (WebKitWebView* v = view->get()) {
      if (is_app_url(webkit_web_view_get_uri(v))) evaluate(v, script);
      g_object_unref(v);
    }
  });
}

void Shell::deliver(Delivery delivery) {
  auto send = [alive = alive_, view = delivery.view](std::uint32_t id, ordered_json value) {
    if (startup_marks_enabled()) startup_mark(fmt::format("answer {}", id));
    std::string script =
        fmt::format("window.__VELMOR_IPC_RECEIVE__&&window.__VELMOR_IPC_RECEIVE__({},{})", id, js_value(value));
    run_on_main(alive, [view, script = std::move(script)] {
      if (WebKitWebView* v = view->get()) {
        if (is_app_url(webkit_web_view_get_uri(v))) evaluate(v, script);
        g_object_unref(v);
      }
    });
  };
  if (auto request = read_shell_request(delivery.text)) {
    switch (request->kind) {
      case ShellRequestKind::OpenDialog:
        open_dialog(*request, std::move(send));
        break;
      case ShellRequestKind::SaveDialog:
        save_dialog(*request, std::move(send));
        break;
      case ShellRequestKind::WriteTextFile:
        write_chosen_text_file(*request, send);
        break;
      case ShellRequestKind::Restart:
        logger::info("shell", "Restart requested by the window");
        run_on_main(alive_, [this] { request_exit(kRestartExitCode); });
        break;
    }
    return;
  }
  const ipc::MessageOutcome outcome = ipc::handle_message(dispatcher_, delivery.text, this, std::move(send));
  if (!outcome.problem.empty())
    logger::warn("shell", fmt::format("Malformed IPC message {}: {}", outcome.answered ? "answered" : "dropped",
                                      outcome.problem));
}

// ---- the open dialog ----------------------------------------------------------------------

struct PendingDialog {
  Shell* shell;
  DialogRequest request;
  ipc::Reply::Send send;
};

void Shell::open_dialog(const DialogRequest& request, ipc::Reply::Send send) {
  if (options_.automation) {
    if (const char* answer = core::own_setting(kTestDialogAnswerVariable)) {
      logger::warn("shell", fmt::format("{} answers the dialog in place of the user", kTestDialogAnswerVariable));
      finish_dialog(request, send, test_dialog_answer(answer));
      return;
    }
  }
  run_on_main(alive_, [this, request, send = std::move(send)] { show_native_dialog(request, send); });
}

void Shell::show_native_dialog(const DialogRequest& request, ipc::Reply::Send send) {
  const GtkFileChooserAction action =
      request.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = !request.title.empty() ? request.title
                            : request.folder       ? "Selecciona una carpeta"
                                                   : "Selecciona archivos";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), main_window_ != nullptr ? GTK_WINDOW(main_window_) : nullptr, action, "_Abrir", "_Cancelar");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), request.multiple && !request.folder);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* pending = new PendingDialog{this, request, std::move(send)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void Shell::on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  std::vector<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* at = names; at != nullptr; at = at->next) {
      chosen.emplace_back(static_cast<const char*>(at->data));
      g_free(at->data);
    }
    g_slist_free(names);
  }
  pending->shell->finish_dialog(pending->request, pending->send, std::move(chosen));
  g_object_unref(dialog);
}

void Shell::finish_dialog(const DialogRequest& request, const ipc::Reply::Send& send, std::vector<fs::path> chosen) {
  if (!request.multiple && chosen.size() > 1) chosen.resize(1);
  if (chosen.empty()) {
    send(request.success, nullptr);
    return;
  }
  picked_->add(chosen);
  ordered_json paths = ordered_json::array();
  for (const fs::path& path : chosen) paths.push_back(path.string());
  send(request.success, std::move(paths));
}

// ---- the save dialog and the text files written through it ---------------------------------

struct PendingSaveDialog {
  Shell* shell;
  DialogRequest request;
  ipc::Reply::Send send;
};

void Shell::save_dialog(const DialogRequest& request, ipc::Reply::Send send) {
  if (options_.automation) {
    if (const char* answer = core::own_setting(kTestDialogAnswerVariable)) {
      logger::warn("shell", fmt::format("{} answers the dialog in place of the user", kTestDialogAnswerVariable));
      auto chosen = test_dialog_answer(answer);
      finish_save_dialog(request, send, chosen.empty() ? std::nullopt : std::optional<fs::path>(chosen.front()));
      return;
    }
  }
  run_on_main(alive_, [this, request, send = std::move(send)] { show_native_save_dialog(request, send); });
}

void Shell::show_native_save_dialog(const DialogRequest& request, ipc::Reply::Send send) {
  const std::string title = !request.title.empty() ? request.title : "Guardar como";
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), main_window_ != nullptr ? GTK_WINDOW(main_window_) : nullptr,
                                  GTK_FILE_CHOOSER_ACTION_SAVE, "_Guardar", "_Cancelar");
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), downloads);
  // Only a name: a proposed name with folders in it is cut to its last part.
  const std::string name = fs::path(request.default_name).filename().string();
  if (!name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* pending = new PendingSaveDialog{this, request, std::move(send)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_dialog_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void Shell::on_save_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingSaveDialog> pending(static_cast<PendingSaveDialog*>(data));
  std::optional<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = fs::path(name);
      g_free(name);
    }
  }
  pending->shell->finish_save_dialog(pending->request, pending->send, std::move(chosen));
  g_object_unref(dialog);
}

void Shell::finish_save_dialog(const DialogRequest& request, const ipc::Reply::Send& send,
                               std::optional<fs::path> chosen) {
  if (!chosen || chosen->empty()) {
    send(request.success, nullptr);
    return;
  }
  picked_->add_save_target(*chosen);
  send(request.success, chosen->string());
}

void Shell::write_chosen_text_file(const DialogRequest& request, const ipc::Reply::Send& send) {
  const fs::path path(request.path);
  if (request.path.empty() || !picked_->take_save_target(path)) {
    logger::warn("shell", "Text file refused: not chosen in the save dialog");
    send(request.failure, "El archivo no se eligió en el diálogo de guardar");
    return;
  }
  if (auto written = write_text_file(path, request.contents); !written.ok()) {
    logger::warn("shell", "Text file not written: " + written.error().full_message());
    send(request.failure, written.error().full_message());
    return;
  }
  logger::info("shell", "Text file written: " + path.string());
  send(request.success, nullptr);
}

// ---- local files of answers -------------------------------------------------------------

std::vector<fs::path> Shell::local_file_roots() const {
  std::vector<fs::path> roots;
  if (auto data_dir = core::resolve_app_data_dir(); data_dir.ok()) roots.push_back(*data_dir);
  roots.push_back(fs::path(g_get_user_data_dir()) / "Velmor");
  for (GUserDirectory dir : {G_USER_DIRECTORY_DESKTOP, G_USER_DIRECTORY_DOCUMENTS, G_USER_DIRECTORY_DOWNLOAD})
    if (const char* path = g_get_user_special_dir(dir)) roots.emplace_back(path);
  return roots;
}

void Shell::serve_local_file(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const LocalFileAnswer answer = resolve_local_file(method != nullptr ? method : "GET",
                                                    webkit_uri_scheme_request_get_path(request), local_file_roots());
  GInputStream* stream = nullptr;
  gint64 length = 0;
  int status = answer.status;
  if (status == 200) {
    GFile* file = g_file_new_for_path(answer.file.c_str());
    GFileInputStream* in = g_file_read(file, nullptr, nullptr);
    g_object_unref(file);
    std::error_code ec;
    const auto size = fs::file_size(answer.file, ec);
    if (in != nullptr && !ec) {
      stream = G_INPUT_STREAM(in);
      length = static_cast<gint64>(size);
    } else {
      if (in != nullptr) g_object_unref(in);
      status = 404;
    }
  }
  static constexpr std::string_view kRefused = "Not Found";
  if (stream == nullptr) {
    stream = g_memory_input_stream_new_from_data(kRefused.data(), static_cast<gssize>(kRefused.size()), nullptr);
    length = static_cast<gint64>(kRefused.size());
  } else {
    logger::debug("shell", "Serving a local file to the window: " + answer.file.string());
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  const char* reason = status == 200 ? "OK" : status == 403 ? "Forbidden" : status == 405 ? "Method Not Allowed"
                                                                                            : "Not Found";
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  const std::string type = status == 200 ? std::string(answer.media_type) : "text/plain";
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_headers_append(headers, "Content-Security-Policy", context_.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- files dropped on the window ----------------------------------------------------------

void Shell::on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                  guint, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (data == nullptr || gtk_selection_data_get_length(data) < 0) return;
  gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
  const bool uris = target != nullptr && std::string_view(target) == "text/uri-list";
  g_free(target);
  if (!uris) return;
  const guchar* bytes = gtk_selection_data_get_data(data);
  const gint size = gtk_selection_data_get_length(data);
  shell->drag_context_ = context;
  shell->drag_uris_.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

gboolean Shell::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (context == shell->drag_context_ && !shell->drag_uris_.empty()) {
    const std::vector<fs::path> files = regular_files(paths_from_uri_list(shell->drag_uris_));
    if (!files.empty()) {
      // Dropped by hand, like a file chosen in the open dialog.
      shell->picked_->add(files);
      json paths = json::array();
      for (const fs::path& file : files) paths.push_back(file.string());
      logger::info("shell", fmt::format("{} file(s) dropped on the window", files.size()));
      shell->emit("files-dropped", json{{"paths", std::move(paths)}});
    }
  }
  shell->drag_context_ = nullptr;
  shell->drag_uris_.clear();
  return FALSE;  // WebKit goes on and gives the page its drop event
}

void Shell::emit(std::string_view event, const json& payload) {
  std::string script = fmt::format("window.__VELMOR_EVENT__&&window.__VELMOR_EVENT__({},{})",
                                   js_value(json(std::string(event))), js_value(payload));
  run_on_main(alive_, [this, script = std::move(script)] {
    for (WebKitWebView* view : views_)
      if (is_app_url(webkit_web_view_get_uri(view))) evaluate(view, script);
  });
}

// ---- tray -----------------------------------------------------------------------------------

fs::path Shell::tray_icon_dir() {
  auto data_dir = core::resolve_app_data_dir();
  return (data_dir.ok() ? *data_dir : fs::temp_directory_path()) / "icons";
}

core::Status Shell::create_tray(TrayMenu entry) {
  if (std::this_thread::get_id() == main_thread_) return make_tray(std::move(entry));
  // From the setup hook's thread: GTK is the main thread's.
  run_on_main(alive_, [this, entry = std::move(entry)]() mutable {
    if (auto made = make_tray(std::move(entry)); !made.ok())
      logger::warn("shell", "The tray could not be made: " + made.error().full_message());
  });
  return core::ok();
}

core::Status Shell::make_tray(TrayMenu entry) {
  // The indicator names its icon by file, so the embedded one is written out.
  const fs::path dir = tray_icon_dir();
  if (const EmbeddedAsset* icon = find_asset(context_.assets, kTrayIconAsset)) {
    (void)core::create_private_dirs(dir);
    const fs::path file = dir / "velmor-tray.svg";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // An icon an earlier version left readable to all is narrowed too.
      bool written = ::fchmod(fd, 0600) == 0;
      for (std::string_view rest = icon->data; written && !rest.empty();) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
      if (!written) logger::warn("shell", "The tray icon could not be written to " + file.string());
    }
  }
  tray_menu_ = std::move(entry);
  GtkWidget* menu = gtk_menu_new();
  for (const TrayItem& item : tray_menu_.items) {
    GtkWidget* entry = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (entry == nullptr) return core::Error("Failed to build the tray menu item " + item.id);
    if (!item.id.empty()) {
      g_object_set_data_full(G_OBJECT(entry), "velmor-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(on_tray_item), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  tray_widget_menu_ = GTK_WIDGET(g_object_ref_sink(menu));
  tray_dir_ = dir;
  tray_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kTrayWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 on_tray_host_appeared, on_tray_host_vanished, this, nullptr);
  return core::ok();
}

void Shell::show_tray() {
  if (tray_ != nullptr || tray_widget_menu_ == nullptr) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  tray_ = app_indicator_new_with_path("velmor", "velmor-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                      tray_dir_.c_str());
  if (tray_ == nullptr) {
    logger::warn("shell", "Failed to build the tray icon");
    return;
  }
  app_indicator_set_title(tray_, tray_menu_.tooltip.c_str());
  app_indicator_set_menu(tray_, GTK_MENU(tray_widget_menu_));
  app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  tray_check_ = g_timeout_add_seconds(2, on_tray_check, this);
}

void Shell::drop_tray() {
  if (tray_check_ != 0) g_source_remove(tray_check_);
  tray_check_ = 0;
  if (tray_ == nullptr) return;
  g_object_unref(tray_);
  tray_ = nullptr;
}

// Made while its bus connection is still on its way, the indicator now and
// then never registers with the tray host (the library logs a GLib critical
// about the connection and stays unconnected); made again, it registers.
gboolean Shell::on_tray_check(gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->tray_check_ = 0;
  if (shell->tray_ == nullptr) return G_SOURCE_REMOVE;
  gboolean connected = FALSE;
  g_object_get(shell->tray_, "connected", &connected, nullptr);
  if (connected || shell->tray_remakes_ >= 3) return G_SOURCE_REMOVE;
  ++shell->tray_remakes_;
  logger::warn("shell", "The tray icon did not register with the tray host: making it again");
  shell->drop_tray();
  shell->show_tray();
  return G_SOURCE_REMOVE;
}

void Shell::on_tray_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  logger::debug("shell", "A tray host is present: showing the tray icon");
  static_cast<Shell*>(self)->tray_remakes_ = 0;
  static_cast<Shell*>(self)->show_tray();
}

void Shell::on_tray_host_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (shell->tray_ != nullptr) logger::debug("shell", "The tray host went away: the tray icon is dropped");
  shell->drop_tray();
}

void Shell::on_tray_item(GtkMenuItem* item, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velmor-id"));
  if (id != nullptr && shell->tray_menu_.on_select) shell->tray_menu_.on_select(id);
}

}  // namespace

core::Result<ShellExit> run_gtk_shell(const AppContext& context, const ShellOptions& options, ShellHooks hooks,
                                      ipc::CommandRegistry registry, SingleInstance* instance) {
  // Lives as long as the process (see Shell::stop), held where a leak check
  // finds it: it is kept on purpose, not lost.
  static auto* lasting = new std::vector<Shell*>();
  auto* shell = new Shell(context, options, std::move(hooks), std::move(registry), instance);
  lasting->push_back(shell);
  auto result = shell->run();
  shell->stop();
  return result;
}

}  // namespace velmor::shell
