// The least WebKitGTK window, for the window benchmarks' reference: one static page drawn like the
// unlock screen (a card, a title, a password field with the focus, a button), with the program's
// own engine settings for a machine whose only GL is a software rasteriser. What it costs to start
// and to hold in memory is the engine's share of the program's figures; the rest is the program's.
//
//   cmake --build build/bench --target quorel_webkit_floor
//   ui/window/private-session.sh node bench/window_start.mjs build/release/application/shell/quorel,build/bench/bench/quorel_webkit_floor
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <initializer_list>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><style>"
    "body{margin:0;background:#0f1420;color:#e8e8ea;font-family:sans-serif;display:grid;place-items:center;height:100vh}"
    "main{width:380px;padding:34px 36px 28px;border-radius:28px;background:#161d2c;border:1px solid #26304a}"
    "h1{font-size:24px}input{box-sizing:border-box;width:100%;padding:10px;border-radius:10px;border:1px solid #3a4566;"
    "background:#0f1420;color:#eee}button{margin-top:16px;width:100%;padding:12px;border-radius:12px;border:0;"
    "background:#3a5bff;color:#fff;font-weight:600}"
    "</style></head><body><main><h1>Quorel Vedu</h1><p>Sblocca la cassaforte</p>"
    "<input type=password autofocus aria-label=Password><button>Sblocca</button></main></body></html>";

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER"})
    ::setenv(name, "1", 0);
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 780);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  gtk_main();
  return 0;
}
