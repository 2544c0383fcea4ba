// The yardstick of the shell benchmark: the smallest GTK 3 + WebKitGTK
// window, its web process sandboxed as the studio's is, showing a one-line
// page. bench/shell_bench.py times its start beside the studio's.
// VARNELLE_AUTOMATION=1 hands its web view to WebKitWebDriver, as the
// studio does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string_view>

namespace {

WebKitWebView* view = nullptr;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Minimal window");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* flag = std::getenv("VARNELLE_AUTOMATION");
  const bool automation = flag && std::string_view(flag) == "1";

  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(web, TRUE);
  webkit_web_context_set_automation_allowed(web, automation);
  if (automation) g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "is-controlled-by-automation", automation, nullptr));
  g_object_unref(web);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<div id=\"root\"><p>Varnelle</p></div>", "http://localhost/");
  gtk_main();
  return 0;
}
