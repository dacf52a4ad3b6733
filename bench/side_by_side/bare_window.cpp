// The reference for the window's own cost: a bare GTK 4 + WebKitGTK window with WebKit's default
// settings and the program's size, whose page updates sixteen table cells every 500 ms, as the
// program's page updates its sixteen rows while it polls.
//
//   bare_window START_MS
//
// The page stays still until the Unix time START_MS (in milliseconds) and updates from then on,
// so that the bench can measure it idle and updating on the same schedule as the program. The
// window runs until it is ended.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view page_open =
    "<!doctype html><html><head><meta charset=utf-8><title>bare</title></head><body>"
    "<table id=t></table><script>";
// Follows `const START = <START_MS>;`.
constexpr std::string_view page_script =
    "const table = document.getElementById('t');"
    "const cells = [];"
    "for (let i = 0; i < 16; ++i) {"
    "  const row = table.insertRow();"
    "  row.insertCell().textContent = 'ns=2;s=Value' + i;"
    "  cells.push(row.insertCell());"
    "}"
    "const update = () => { for (const cell of cells) cell.textContent = String(Math.random() * "
    "100); };"
    "update();"
    "setTimeout(() => { update(); setInterval(update, 500); }, Math.max(0, START - Date.now()));"
    "</script></body></html>";

void on_activate(GtkApplication* app, gpointer data) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), static_cast<const std::string*>(data)->c_str(),
                              nullptr);
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view start = argc == 2 ? argv[1] : "";
    if (start.empty() || start.find_first_not_of("0123456789") != std::string_view::npos) {
        std::fprintf(stderr, "usage: bare_window START_MS\n");
        return 2;
    }
    const std::string page = std::string(page_open) + "const START = " + std::string(start) + ";" +
                             std::string(page_script);
    GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), const_cast<std::string*>(&page));
    const int status = g_application_run(G_APPLICATION(app), 1, argv);
    g_object_unref(app);
    return status;
}
