// The yardstick of the app benchmarks: a bare GTK + WebKit program with one window and one
// webview that ends when its window is closed, the way the shell's main window ends the shell.
//
//   quorvane_bare_webview [url [port]]
//
// Without a URL it shows an empty page. With a port, every page gets the port global at its
// start, as the shell's page-load hook gives it, so that the start page finds its service.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    GtkWidget* view = webkit_web_view_new();
    if (argc > 2) {
        const std::string script = std::string("window.__QUORVANE_PORT__ = ") + argv[2] + ";";
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(
            webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)), user_script);
        webkit_user_script_unref(user_script);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    if (argc > 1) {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    } else {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>bare</title>",
                                  nullptr);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
