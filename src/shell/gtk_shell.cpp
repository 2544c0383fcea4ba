// The GTK 3 + WebKitGTK window behind Builder::run: the one window and its
// web view, the page's scheme, the invoke bridge, events, drag and drop,
// navigation rules and automation for end-to-end tests.
#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/closing.hpp"
#include "core/jobs/running.hpp"
#include "platform/paths.hpp"
#include "platform/tasks.hpp"
#include "shell/app_shell.hpp"
#include "shell/bridge.hpp"
#include "shell/close_flow.hpp"
#include "shell/media_server.hpp"
#include "shell/secret.hpp"

namespace varnelle::shell {
namespace fs = std::filesystem;

namespace {

constexpr const char* kScheme = "app";
constexpr const char* kAppOrigin = "app://localhost";

// The shell events of a file dragged over the window.
constexpr const char* kDragEnter = "drag://enter";
constexpr const char* kDragOver = "drag://over";
constexpr const char* kDragDrop = "drag://drop";
constexpr const char* kDragLeave = "drag://leave";

// A close asks the page to commit its open edits and write its pending saves
// (see bridge.hpp), and quits once it has agreed, or after this long while
// the core holds nothing only in memory: a page that hangs must not keep the
// window open (close_flow.hpp).
constexpr guint kCloseWaitMs = 5000;

// The page's close, told `held`: what the core still holds only in memory,
// in words and by identity. `again`: a close that came while one is under
// way, which the page only shows as such; its answer settles nothing.
std::string close_script(const std::vector<closing::Held>& held, bool again = false) {
  nlohmann::json words = nlohmann::json::array();
  nlohmann::json ids = nlohmann::json::array();
  for (const closing::Held& h : held) {
    words.push_back(h.words);
    ids.push_back(h.id);
  }
  const auto text = [](const nlohmann::json& list) {
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return fmt::format("const b = window.__VARNELLE__; return b && b.__closing ? b.__closing({}, {}, {}) : null;",
                     text(words), text(ids), again ? "true" : "false");
}

// Told to the page when a close it agreed to ends with the studio kept (a
// restart that could not start): it takes edits again.
constexpr const char* kCloseKept = "window://kept";

// "scheme://host[:port]" of an address; "" when it has none.
std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return "";
  auto host_end = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, host_end));
}

gboolean run_task_once(gpointer data) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  (*task)();
  return G_SOURCE_REMOVE;
}

// The thread that runs GTK's loop, which alone may touch GTK and WebKit
// (set by Builder::run before the shell is made).
std::thread::id main_thread;

// Runs `task` on the main thread: at once when called there, else queued to
// the main loop. (g_main_context_invoke is not enough from another thread:
// while the loop is between two iterations it runs the task on the caller's
// thread, and WebKit used from a worker corrupts its heap.)
void post_to_main(std::function<void()> task) {
  if (std::this_thread::get_id() == main_thread) {
    task();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task_once, new std::function<void()>(std::move(task)), nullptr);
}

// What the page may load, as if its server had sent the policy: scripts only
// from the page's own origin, no frames and no plug-in objects, so nothing
// inside the page can reach the bridge; media and pictures also from the
// local-media server; while developing, the dev server's live-reload socket.
std::string page_policy(const std::string& page_origin, const std::string& media_origin, bool dev) {
  std::string connect = "'self' " + media_origin;
  if (dev && page_origin.starts_with("http")) connect += " ws" + page_origin.substr(4);
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
      "img-src 'self' data: blob: {0}; media-src 'self' blob: {0}; connect-src {1}; "
      "frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'",
      media_origin, connect);
}

fs::path program_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

// An answer this large leaves tens of megabytes in the allocator's free
// lists when it is gone (its records, its text, the copies on the way);
// they are handed back to the system once such answers stop coming.
constexpr std::size_t kLargeAnswer = 4 << 20;
constexpr guint kTrimDelayMs = 500;

void release_free_memory_soon() {
  static guint timer = 0;  // main thread only
  if (timer) g_source_remove(timer);
  timer = g_timeout_add(kTrimDelayMs, +[](gpointer) -> gboolean {
    timer = 0;
    tasks::spawn([] { malloc_trim(0); });
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// One answer owed to the page; it holds its own reference to the reply
// object, so an answer may come after the signal has returned.
class PendingReply {
 public:
  explicit PendingReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { webkit_script_message_reply_unref(reply_); }

  // Main thread only. Answers travel as text (see bridge.hpp).
  void send(const Answer& answer) {
    std::string text = answer_text(answer);
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
    if (text.size() >= kLargeAnswer) release_free_memory_soon();
  }

 private:
  WebKitScriptMessageReply* const reply_;
};

class GtkShell final : public Shell, public Host, private CloseWindow {
 public:
  GtkShell(AppContext context, jobs::Running& running, chain::Chains& chains, commands::Dispatcher& dispatcher)
      : context_(std::move(context)),
        page_origin_(context_.dev_url.empty() ? kAppOrigin : origin_of(context_.dev_url)),
        bridge_key_(random_token()),
        media_(page_origin_),
        running_(running),
        app_{*this, running, chains},
        invoker_(dispatcher, app_),
        program_(program_path()) {}

  ~GtkShell() override {
    *alive_ = false;
    if (settle_.joinable()) settle_.join();
    if (close_timer_) g_source_remove(close_timer_);
    g_cancellable_cancel(asks_);
    g_object_unref(asks_);
    closing_.forget();
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  }

  App& app() { return app_; }
  Invoker& invoker() { return invoker_; }

  // Shell
  void emit(std::string_view event, std::string payload_json) override {
    // As JS string literals; bytes that are not UTF-8 are replaced rather than failing the emit.
    auto literal = [](std::string text) {
      return nlohmann::json(std::move(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string script = fmt::format("window.__VARNELLE__&&window.__VARNELLE__.__emit({},{});",
                                     literal(std::string(event)), literal(std::move(payload_json)));
    post_to_main([this, script = std::move(script)] {
      if (!view_ || !page_ready_) return;  // nobody listens yet: dropped, as any failed emit
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }
  std::optional<std::string> allow_media(const fs::path& dir) override { return media_.scope().allow(dir); }
  fs::path config_dir() const override { return paths::app_config_dir(); }

  // Host
  const AppContext& context() const override { return context_; }
  GtkWindow* window() override { return window_; }
  void on_main(std::function<void()> task) override { post_to_main(std::move(task)); }
  void close(std::function<bool()> ending, std::function<void()> kept) override {
    post_to_main([this, ending = std::move(ending), kept = std::move(kept)]() mutable {
      closing_.close(std::move(ending), std::move(kept));
    });
  }
  const fs::path& program() const override { return program_; }

  void build_window();
  void load_page();
  void held_when_closing(HeldHook hook) { held_ = std::move(hook); }
  // The setup hook runs once the loop turns, while the page's process
  // starts; a command that comes first runs it at once, so no command is
  // served before it has finished.
  void setup_when_idle(SetupHook hook);
  void run_setup();

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  // The window manager's close (the title bar, WM_DELETE_WINDOW): the
  // window stays, and the loop runs on to serve the page's saves, until the
  // page has written what it holds.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShell*>(self)->close([] { return true; }, {});
    return TRUE;
  }
  // CloseWindow
  bool page_ready() const override { return view_ && page_ready_; }
  std::vector<closing::Held> held() override { return held_ ? held_() : std::vector<closing::Held>{}; }
  void ask(std::uint64_t ask, const std::vector<closing::Held>& held, bool again) override;
  void start_bound(std::uint64_t ask) override;
  void stop_bound() override;
  void settle(const std::vector<closing::Held>& told) override;
  void reopen() override { running_.reopen(); }
  void tell_kept() override { emit(kCloseKept, "{}"); }
  void quit() override {
    if (gtk_main_level() > 0) gtk_main_quit();
  }
  void log(const std::string& line) override { std::cerr << line << "\n"; }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    shell->window_ = nullptr;
    shell->view_ = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
  }
  // A page whose process died is shown again; the work it follows lives in
  // the core and is listed afresh by the new page.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    std::cerr << (reason == WEBKIT_WEB_PROCESS_CRASHED ? "the page's process crashed; reloading\n"
                                                       : "the page's process ran out of memory; reloading\n");
    webkit_web_view_reload(view);
  }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint time, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext* drag, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint time, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext* drag, gint x, gint y, GtkSelectionData* data, guint info,
                           guint time, gpointer self);

  bool own_page(std::string_view uri) const { return origin_of(uri) == page_origin_; }
  static bool external_file_drag(GdkDragContext* drag);

  AppContext context_;
  jobs::Running& running_;
  std::string page_origin_;
  std::string bridge_key_;
  MediaServer media_;
  App app_;
  Invoker invoker_;
  fs::path program_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  SetupHook setup_;
  HeldHook held_;
  bool page_ready_ = false;
  bool dragging_ = false;
  guint leave_timer_ = 0;
  GCancellable* asks_ = g_cancellable_new();  // the page's answers still owed, dropped with the shell
  std::thread settle_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // main thread only
  guint close_timer_ = 0;
  CloseFlow closing_{*this};
};

void GtkShell::build_window() {
  const auto& w = context_.window;
  bool automation = [] {
    const char* v = std::getenv("VARNELLE_AUTOMATION");
    return v && std::string_view(v) == "1";
  }();

  fs::path data_home = paths::user_config_dir().value_or(fs::temp_directory_path()).parent_path();
  const char* xdg_data = std::getenv("XDG_DATA_HOME");
  const char* xdg_cache = std::getenv("XDG_CACHE_HOME");
  fs::path data_dir = (xdg_data && *xdg_data == '/' ? fs::path(xdg_data) : data_home / ".local/share") / context_.identifier;
  fs::path cache_dir = (xdg_cache && *xdg_cache == '/' ? fs::path(xdg_cache) : data_home / ".cache") / context_.identifier;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(web, TRUE);
  webkit_web_context_register_uri_scheme(web, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_set_automation_allowed(web, automation);
  if (automation) g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), this);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::varnelle", G_CALLBACK(on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "varnelle", nullptr))
    throw Error::message("the bridge could not be registered");
  std::string media_origin = fmt::format("http://127.0.0.1:{}", media_.port());
  std::string media_base = fmt::format("{}/{}", media_origin, media_.token());
  WebKitUserScript* script = webkit_user_script_new(bridge_script(media_base, context_.version, bridge_key_).c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  std::string policy = page_policy(page_origin_, media_origin, !context_.dev_url.empty());
  // A finished sample starts playing by itself; WebKit would otherwise allow
  // sound only just after a click.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                       "is-controlled-by-automation", automation, "default-content-security-policy",
                                       policy.c_str(), "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(web);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, !context_.dev_url.empty());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);

  GdkRGBA bg{((w.background >> 16) & 0xff) / 255.0, ((w.background >> 8) & 0xff) / 255.0,
             (w.background & 0xff) / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(window_), w.label.c_str());
  gtk_window_set_title(window_, w.title.c_str());
  gtk_window_set_default_size(window_, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = fmt::format("window {{ background-color: #{:06x}; }}", w.background);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void GtkShell::ask(std::uint64_t ask, const std::vector<closing::Held>& held, bool again) {
  if (again) {
    webkit_web_view_call_async_javascript_function(view_, close_script(held, true).c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
    return;
  }
  struct Owed {
    GtkShell* shell;
    std::uint64_t ask;
  };
  webkit_web_view_call_async_javascript_function(
      view_, close_script(held).c_str(), -1, nullptr, nullptr, nullptr, asks_,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Owed> owed(static_cast<Owed*>(data));
        GError* error = nullptr;
        CloseFlow::Answer answer = CloseFlow::Answer::Agree;
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
          if (jsc_value_is_boolean(value) && !jsc_value_to_boolean(value)) answer = CloseFlow::Answer::Refuse;
          g_object_unref(value);
        }
        // Cancelled: the shell is gone.
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;
        }
        if (error) {
          std::cerr << "the page could not answer the close: " << error->message << "\n";
          g_error_free(error);
          answer = CloseFlow::Answer::Failed;
        }
        owed->shell->closing_.answered(owed->ask, answer);
      },
      new Owed{this, ask});
}

void GtkShell::start_bound(std::uint64_t ask) {
  struct Bound {
    GtkShell* shell;
    std::uint64_t ask;
  };
  stop_bound();
  close_timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, kCloseWaitMs, +[](gpointer data) -> gboolean {
    auto* bound = static_cast<Bound*>(data);
    bound->shell->close_timer_ = 0;
    bound->shell->closing_.bound_passed(bound->ask);
    return G_SOURCE_REMOVE;
  }, new Bound{this, ask}, +[](gpointer data) { delete static_cast<Bound*>(data); });
}

void GtkShell::stop_bound() {
  if (close_timer_) {
    g_source_remove(close_timer_);
    close_timer_ = 0;
  }
}

void GtkShell::settle(const std::vector<closing::Held>& told) {
  if (settle_.joinable()) settle_.join();
  settle_ = std::thread([this, alive = alive_, told] {
    std::vector<closing::Held> held = closing::held_after_waits(
        running_, told, held_ ? held_ : HeldHook([] { return std::vector<closing::Held>{}; }));
    post_to_main([this, alive, held = std::move(held)]() mutable {
      if (*alive) closing_.settled(std::move(held));
    });
  });
}

void GtkShell::setup_when_idle(SetupHook hook) {
  setup_ = std::move(hook);
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer self) -> gboolean {
    static_cast<GtkShell*>(self)->run_setup();
    return G_SOURCE_REMOVE;
  }, this, nullptr);
}

void GtkShell::run_setup() {
  if (!setup_) return;
  SetupHook hook = std::move(setup_);
  setup_ = nullptr;
  hook(app_);
}

void GtkShell::load_page() {
  std::string url = context_.dev_url.empty() ? fmt::format("{}/{}", kAppOrigin, context_.window.url) : context_.dev_url;
  webkit_web_view_load_uri(view_, url.c_str());
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  AssetReply reply = serve_asset(shell->context_.assets, webkit_uri_scheme_request_get_path(request));
  auto* body = new std::string(std::move(reply.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, reply.status, reply.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, reply.mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Only the app's own page may call commands: the view must show it, and
  // the message must carry the key that only the bridge in its top frame
  // knows (the handler is reachable from every frame).
  const char* uri = shell->view_ ? webkit_web_view_get_uri(shell->view_) : nullptr;
  std::string text;
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  Message message;
  try {
    if (!uri || !shell->own_page(uri)) throw Error::message("Only the app's own page may call commands.");
    message = read_message(text, shell->bridge_key_);
  } catch (const Error& e) {
    // Plain text, as WebKit's own failures come: the sender may be no bridge.
    webkit_script_message_reply_return_error_message(reply, e.text().c_str());
    return TRUE;
  }
  if (message.stop) {
    shell->invoker_.stop(*message.stop);
    PendingReply(reply).send(ok_answer(nullptr));
    return TRUE;
  }
  shell->run_setup();
  auto pending = std::make_shared<PendingReply>(reply);
  shell->invoker_.invoke(
      message.cmd, std::move(message.args),
      [pending](Answer answer) { post_to_main([pending, answer = std::move(answer)] { pending->send(answer); }); },
      message.call);
  return TRUE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && shell->own_page(target)) {
    bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    guint mods = webkit_navigation_action_get_modifiers(action);
    if (!(link && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)))) return FALSE;  // the app's own page: go on
  }
  // A link that opens a new window, or one clicked with Control or Shift,
  // goes to the system's handler; nothing else leaves the app's origin.
  guint mods = webkit_navigation_action_get_modifiers(action);
  bool to_system = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  bool handled_scheme = target.starts_with("http://") || target.starts_with("https://") ||
                        target.starts_with("mailto:") || target.starts_with("tel:");
  if (to_system && handled_scheme && webkit_navigation_action_is_user_gesture(action) && !shell->own_page(target)) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(target).c_str(), nullptr, &error)) {
      std::cerr << "open link: " << error->message << "\n";
      g_error_free(error);
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (event == WEBKIT_LOAD_STARTED) shell->page_ready_ = false;
  if (event == WEBKIT_LOAD_COMMITTED) shell->page_ready_ = true;
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->context_.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

WebKitWebView* GtkShell::on_automation_view(WebKitAutomationSession*, gpointer self) {
  // The app has one web view; the automation session drives that one.
  return static_cast<GtkShell*>(self)->view_;
}

bool GtkShell::external_file_drag(GdkDragContext* drag) {
  if (gtk_drag_get_source_widget(drag)) return false;  // a drag inside the page is the page's
  for (GList* t = gdk_drag_context_list_targets(drag); t; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    bool uris = g_strcmp0(name, "text/uri-list") == 0;
    g_free(name);
    if (uris) return true;
  }
  return false;
}

gboolean GtkShell::on_drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (!external_file_drag(drag)) return FALSE;
  if (shell->leave_timer_) {
    g_source_remove(shell->leave_timer_);
    shell->leave_timer_ = 0;
  }
  // The paths are known only at the drop.
  shell->emit(shell->dragging_ ? kDragOver : kDragEnter,
              shell->dragging_ ? "{}" : R"({"paths":[]})");
  shell->dragging_ = true;
  gdk_drag_status(drag, GDK_ACTION_COPY, time);
  return TRUE;
}

void GtkShell::on_drag_leave(GtkWidget*, GdkDragContext* drag, guint, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (!shell->dragging_ || !external_file_drag(drag)) return;
  // GTK sends a leave right before a drop; only a leave with no drop after it counts.
  if (shell->leave_timer_) g_source_remove(shell->leave_timer_);
  shell->leave_timer_ = g_timeout_add(
      100,
      +[](gpointer p) -> gboolean {
        auto* s = static_cast<GtkShell*>(p);
        s->leave_timer_ = 0;
        s->dragging_ = false;
        s->emit(kDragLeave, "{}");
        return G_SOURCE_REMOVE;
      },
      shell);
}

gboolean GtkShell::on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (!external_file_drag(drag)) return FALSE;
  if (shell->leave_timer_) {
    g_source_remove(shell->leave_timer_);
    shell->leave_timer_ = 0;
  }
  gtk_drag_get_data(widget, drag, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void GtkShell::on_drag_data(GtkWidget* widget, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint,
                            guint time, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (!external_file_drag(drag)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  nlohmann::json paths = nlohmann::json::array();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u)
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(path);
        g_free(path);
      }
    g_strfreev(uris);
  }
  shell->dragging_ = false;
  shell->emit(kDragDrop, nlohmann::json{{"paths", paths}}.dump());
  gtk_drag_finish(drag, !paths.empty(), FALSE, time);
}

}  // namespace

Builder& Builder::plugin(PluginFactory factory) {
  plugins_.push_back(std::move(factory));
  return *this;
}

Builder& Builder::state(jobs::Running& running, chain::Chains& chains) {
  running_ = &running;
  chains_ = &chains;
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::held(HeldHook hook) {
  held_ = std::move(hook);
  return *this;
}

Builder& Builder::quitting(std::function<void()> hook) {
  quitting_ = std::move(hook);
  return *this;
}

Builder& Builder::commands(commands::Dispatcher& dispatcher) {
  dispatcher_ = &dispatcher;
  return *this;
}

bool Builder::run(AppContext context) {
  if (!running_ || !chains_ || !dispatcher_) throw Error::message("the shell was built without its state or commands");
  if (!gtk_init_check(nullptr, nullptr)) throw Error::message("cannot open a display");
  main_thread = std::this_thread::get_id();
  g_set_prgname(context.identifier.c_str());
  g_set_application_name(context.product_name.c_str());
  GtkShell shell(std::move(context), *running_, *chains_, *dispatcher_);
  shell.build_window();
  // The page's process starts first; the plug-ins are made and the setup
  // hook runs while it does.
  shell.load_page();
  for (auto& factory : plugins_) shell.invoker().add_plugin(factory(shell));
  if (setup_) shell.setup_when_idle(setup_);
  shell.held_when_closing(held_);
  gtk_main();
  if (quitting_) quitting_();
  const auto deadline = std::chrono::steady_clock::now() + jobs::kQuitBound;
  // Commands still waiting on a service end now: nobody is left to answer.
  // Those at work (a save the page sent as it answered the close, or after
  // the close's bound) finish first: the process must not end under them.
  dispatcher_->stop_all();
  const bool commands_ended = dispatcher_->wait_for_calls(deadline);
  if (!commands_ended) std::cerr << "quit with a command still at work\n";
  // The jobs report to this shell and reach the studio through its App:
  // pause them and wait for their threads before either goes away.
  return running_->close(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})) &&
         commands_ended;
}

void show_message(const std::string& title, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace varnelle::shell
