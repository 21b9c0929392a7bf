// The baseline of the start-up benchmark: a GTK window of the program's size
// with a WebKitGTK view that shows one letter. Also prints the program's probe
// line once the page has painted. Given an HTML file, it shows that instead and
// also prints "velmor-bench-painted <ms>": the page's own time from its start
// to the painted frame, or, when the page defines window.velmorBench, what
// that async function answers (the view benchmarks' navigation anchor). With
// VELMOR_STARTUP_PROBE set it prints the program's marks for its own steps
// ("velmor-startup-probe: mark <step> <CLOCK_MONOTONIC ms>").
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Milliseconds with three decimals in the C form: GTK has set the locale.
std::string c_form_ms(double ms) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed, 3);
  return ec == std::errc() ? std::string(buf, end) : std::string("0.000");
}

void mark(const char* step) {
  static const bool enabled = std::getenv("VELMOR_STARTUP_PROBE") != nullptr;
  if (!enabled) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("velmor-startup-probe: mark %s %s\n", step,
              c_form_ms(static_cast<double>(now.tv_sec) * 1e3 + now.tv_nsec / 1e6).c_str());
  std::fflush(stdout);
}

void on_painted(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
    if (jsc_value_is_number(value)) std::printf("velmor-bench-painted %s\n", c_form_ms(jsc_value_to_double(value)).c_str());
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  std::printf("velmor-startup-probe: first-paint\n");
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) mark("load-committed");
  if (event != WEBKIT_LOAD_FINISHED) return;
  mark("load-finished");
  webkit_web_view_call_async_javascript_function(
      view, "if (window.velmorBench) return await window.velmorBench();"
      "await new Promise(function(d){requestAnimationFrame(function(){requestAnimationFrame(d);});});"
      "return performance.now();", -1,
      nullptr, nullptr, nullptr, nullptr, on_painted, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  mark("run");
  gtk_init(&argc, &argv);
  mark("gtk-init");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 700);
  GtkWidget* view = webkit_web_view_new();
  mark("view-created");
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gchar* page = nullptr;
  if (argc > 1 && !g_file_get_contents(argv[1], &page, nullptr, nullptr)) return 2;
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page != nullptr ? page : "<!doctype html><html><body><p>V</p></body></html>",
                            nullptr);
  g_free(page);
  mark("page-load-started");
  gtk_widget_show_all(window);
  mark("window-shown");
  gtk_main();
  return 0;
}
