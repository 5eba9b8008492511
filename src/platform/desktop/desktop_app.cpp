// GTK 3 + WebKit2GTK 4.1 code.
#include "platform/desktop/desktop_app.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/desktop/main_loop.h"
#include "platform/desktop/reload_pace.h"
#include "platform/facilities.h"
#include "platform/process.h"

namespace quorvane::platform::desktop {

namespace {

std::string app_page_uri(std::string_view page) {
    std::string uri = std::string(kAppScheme) + "://localhost/";
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    uri.append(page);
    return uri;
}

// The path of a request URI of the application origin, without query and fragment.
std::string request_path(std::string_view uri) {
    const auto scheme_end = uri.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
    const auto path_start = rest.find('/');
    if (path_start == std::string_view::npos) return "/";
    rest = rest.substr(path_start);
    const auto end = rest.find_first_of("?#");
    return std::string(rest.substr(0, end));
}

GdkRGBA to_gdk(Color color) {
    return GdkRGBA{color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
}

int root_scale() {
    GdkWindow* root = gdk_get_default_root_window();
    return root != nullptr ? std::max(1, gdk_window_get_scale_factor(root)) : 1;
}

Monitor physical_monitor(GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return Monitor{area.x * scale, area.y * scale, area.width * scale, area.height * scale,
                   static_cast<double>(scale)};
}

// A file dragged in from another program: its drag offers a URI list and has no source widget
// in this process (drags inside the page keep working).
bool is_file_drag_from_outside(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;
    for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
         target = target->next) {
        gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(target->data));
        const bool uri_list = g_strcmp0(name, "text/uri-list") == 0;
        g_free(name);
        if (uri_list) return true;
    }
    return false;
}

// Dropped files are taken by the window and go no further: the webview would otherwise open
// the file in place of the page, with no way back to it.
gboolean take_file_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                               gpointer) {
    if (!is_file_drag_from_outside(context)) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean take_file_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!is_file_drag_from_outside(context)) return FALSE;
    gtk_drag_finish(context, TRUE, FALSE, time);
    return TRUE;
}

void take_file_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
    if (is_file_drag_from_outside(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

void take_file_drops(WebKitWebView* view) {
    // Connected handlers run before the webview's own, which they stop for such drags.
    g_signal_connect(view, "drag-motion", G_CALLBACK(take_file_drag_motion), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(take_file_drop), nullptr);
    g_signal_connect(view, "drag-leave", G_CALLBACK(take_file_drag_leave), nullptr);
}

// Evaluates the hook's script once the page has loaded.
class LoadedPageWebview : public Webview {
  public:
    LoadedPageWebview(const std::string& label, WebKitWebView* view) : label_(label), view_(view) {}
    const std::string& label() const override { return label_; }
    void eval(std::string_view script) override {
        webkit_web_view_evaluate_javascript(view_, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

  private:
    const std::string& label_;
    WebKitWebView* view_;
};

// At the start of a load the old document is still in place, so a script evaluated now would
// be lost with it: the hook's script becomes a document-start script of the new document.
class StartingPageWebview : public Webview {
  public:
    StartingPageWebview(const std::string& label, WebKitUserContentManager* scripts)
        : label_(label), scripts_(scripts) {}
    const std::string& label() const override { return label_; }
    void eval(std::string_view script) override {
        const std::string source(script);
        WebKitUserScript* user_script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_remove_all_scripts(scripts_);
        webkit_user_content_manager_add_script(scripts_, user_script);
        webkit_user_script_unref(user_script);
    }

  private:
    const std::string& label_;
    WebKitUserContentManager* scripts_;
};

}  // namespace

class DesktopWindow;

class DesktopRuntime : public App, public std::enable_shared_from_this<DesktopRuntime> {
  public:
    explicit DesktopRuntime(DesktopAppOptions options);

    std::shared_ptr<Window> get_window(std::string_view label) override;
    Result<std::shared_ptr<Window>> build_window(const WindowSettings& settings) override;
    std::optional<std::pair<double, double>> cursor_position() override;
    std::optional<Monitor> monitor_from_point(std::int32_t x, std::int32_t y) override;
    std::optional<Monitor> primary_monitor() override;
    Result<std::filesystem::path> resource_dir() override;
    DeepLink* deep_link() override { return options_.deep_link.get(); }
    std::vector<std::string> hide_all_windows() override;
    void exit(std::int32_t code) override;
    ManagedState& managed_state() override { return options_.state; }

    [[noreturn]] void run(RunEventHandler on_run_event);
    Result<SingleInstance::Role> start_facilities();

    // Main thread only.
    WebKitWebContext* web_context() const { return web_context_; }
    // The webview whose web process a later window's pages share: the main window's.
    WebKitWebView* related_view(const DesktopWindow& window);
    void start_load(DesktopWindow& window);
    void page_load(DesktopWindow& window, PageLoad event);
    void window_destroyed(const DesktopWindow& window);
    void request_exit(std::optional<std::int32_t> code);
    bool exiting() const { return exit_requested_; }

  private:
    std::shared_ptr<DesktopWindow> create_window(const WindowSettings& settings);

    DesktopAppOptions options_;
    MainLoop loop_;
    WebKitWebContext* web_context_ = nullptr;
    RunEventHandler on_run_event_;
    bool exit_requested_ = false;
    std::optional<std::int32_t> exit_code_;

    std::mutex windows_lock_;
    std::map<std::string, std::shared_ptr<DesktopWindow>, std::less<>> windows_;
};

// A toplevel window with its webview. The GTK objects are touched on the main thread only;
// operations asked for elsewhere are carried there.
class DesktopWindow : public Window, public std::enable_shared_from_this<DesktopWindow> {
  public:
    DesktopWindow(DesktopRuntime& runtime, MainLoop& loop, WindowSettings settings)
        : runtime_(runtime), loop_(loop), settings_(std::move(settings)) {}

    const std::string& label() const override { return settings_.label; }
    const WindowSettings& settings() const { return settings_; }

    void show() override {
        on_main([](DesktopWindow& self) {
            if (std::exchange(self.load_on_show_, false)) self.start_load();
            gtk_widget_show(self.window_);
        });
    }
    void hide() override {
        on_main([](DesktopWindow& self) { gtk_widget_hide(self.window_); });
    }
    void unminimize() override {
        on_main([](DesktopWindow& self) { gtk_window_deiconify(GTK_WINDOW(self.window_)); });
    }
    void set_focus() override {
        on_main([](DesktopWindow& self) {
            // Presenting would show a hidden window; focus leaves it hidden.
            if (!gtk_widget_get_visible(self.window_)) return;
            GdkWindow* gdk_window = gtk_widget_get_window(self.window_);
            const guint32 time = gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)
                                     ? gdk_x11_get_server_time(gdk_window)
                                     : GDK_CURRENT_TIME;
            gtk_window_present_with_time(GTK_WINDOW(self.window_), time);
        });
    }
    void request_user_attention() override {
        on_main([](DesktopWindow& self) {
            gtk_window_set_urgency_hint(GTK_WINDOW(self.window_), TRUE);
        });
    }
    void set_ignore_cursor_events(bool ignore) override {
        on_main([ignore](DesktopWindow& self) {
            self.ignore_cursor_ = ignore;
            self.apply_input_shape();
        });
    }
    void set_position(PhysicalPosition position) override {
        on_main([position](DesktopWindow& self) {
            const int scale = std::max(1, gtk_widget_get_scale_factor(self.window_));
            gtk_window_move(GTK_WINDOW(self.window_), position.x / scale, position.y / scale);
        });
    }

    // Main thread only.
    // A window built visible is on screen from here, in its background colour; its webview
    // joins it once the page has committed.
    void create();
    // A window built hidden gets its webview, and loads its page, when it is first shown: until
    // then they would only cost main-thread, web-process time and memory that nobody sees
    // (and the main window's first frame would wait for them).
    void load() {
        if (window_ == nullptr) return;
        if (!gtk_widget_get_visible(window_)) {
            load_on_show_ = true;
            return;
        }
        start_load();
    }
    WebKitWebView* view() const { return view_; }
    bool visible() const { return window_ != nullptr && gtk_widget_get_visible(window_); }
    WebKitUserContentManager* scripts() const { return scripts_; }

  private:
    // The window's and the webview's colour: clear for a transparent window.
    std::optional<Color> background_color() const {
        return settings_.transparent ? std::optional<Color>(Color{0, 0, 0, 0})
                                     : settings_.background_color;
    }
    void map_now();
    void create_view();
    void start_load() {
        create_view();
        shell_started_load_ = true;
        runtime_.page_load(*this, PageLoad::started);
        webkit_web_view_load_uri(view_, app_page_uri(settings_.url).c_str());
    }
    // The webview joins its window once its first document has committed (or its load has
    // failed): drawn while its web process is still starting, it makes the toolkit wait for
    // that process on the main thread, which the process's own start needs, until WebKit gives
    // up after half a second.
    void show_view() { gtk_widget_show(GTK_WIDGET(view_)); }

    // A web process killed for its memory or crashed leaves the page blank for good: the page is
    // loaded again (the main window's start page finds the service anew), at most once per
    // spacing. A hidden window loads it when it is next shown.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        auto& self = *static_cast<DesktopWindow*>(data);
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || self.runtime_.exiting()) return;
        if (!gtk_widget_get_visible(self.window_)) {
            self.load_on_show_ = true;
            return;
        }
        if (self.reload_source_ != 0) return;
        const auto delay = reload_delay(self.last_reload_, std::chrono::steady_clock::now());
        self.reload_source_ = g_timeout_add(static_cast<guint>(delay.count()), reload_now, &self);
    }
    static gboolean reload_now(gpointer data) {
        auto& self = *static_cast<DesktopWindow*>(data);
        self.reload_source_ = 0;
        self.last_reload_ = std::chrono::steady_clock::now();
        if (!self.runtime_.exiting()) self.start_load();
        return G_SOURCE_REMOVE;
    }

    template <class Operation>
    void on_main(Operation operation) {
        loop_.post([self = shared_from_this(), operation] {
            if (self->window_ != nullptr) operation(*self);
        });
    }

    void apply_input_shape() {
        GdkWindow* gdk_window = gtk_widget_get_window(window_);
        if (gdk_window == nullptr) return;
        if (ignore_cursor_) {
            cairo_region_t* nothing = cairo_region_create();
            gdk_window_input_shape_combine_region(gdk_window, nothing, 0, 0);
            cairo_region_destroy(nothing);
        } else {
            gdk_window_input_shape_combine_region(gdk_window, nullptr, 0, 0);
        }
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto& self = *static_cast<DesktopWindow*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            // A load the shell started itself had its start handled before it began.
            if (std::exchange(self.shell_started_load_, false)) return;
            self.runtime_.page_load(self, PageLoad::started);
        } else if (event == WEBKIT_LOAD_COMMITTED) {
            self.show_view();
        } else if (event == WEBKIT_LOAD_FINISHED) {
            self.show_view();
            self.runtime_.page_load(self, PageLoad::finished);
        }
    }

    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
        // A window manager's new frame would catch the pointer again.
        static_cast<DesktopWindow*>(data)->apply_input_shape();
        return FALSE;
    }

    static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
        gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto& self = *static_cast<DesktopWindow*>(data);
        // The registry lets go of this object below, while GTK has yet to dispose of the widget
        // and its webview: no later signal of theirs may reach it.
        const auto keep = self.shared_from_this();
        g_signal_handlers_disconnect_by_data(self.window_, &self);
        if (self.view_ != nullptr) g_signal_handlers_disconnect_by_data(self.view_, &self);
        if (self.reload_source_ != 0) g_source_remove(std::exchange(self.reload_source_, 0));
        self.window_ = nullptr;
        self.view_ = nullptr;
        self.scripts_ = nullptr;
        self.runtime_.window_destroyed(self);
    }

    DesktopRuntime& runtime_;
    MainLoop& loop_;
    WindowSettings settings_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* scripts_ = nullptr;  // owned by the webview
    bool ignore_cursor_ = false;
    bool shell_started_load_ = false;
    bool load_on_show_ = false;
    guint reload_source_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_reload_;
};

void DesktopWindow::create() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, settings_.title.c_str());
    // A window that may not be resized is held at its size by equal minimum and maximum hints:
    // GTK would size a non-resizable window to the webview's natural size instead.
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_decorated(window, settings_.decorations);
    gtk_window_set_keep_above(window, settings_.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, settings_.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, settings_.skip_taskbar);
    gtk_window_set_focus_on_map(window, settings_.focused);
    if (settings_.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    const int width = static_cast<int>(std::lround(settings_.size.width));
    const int height = static_cast<int>(std::lround(settings_.size.height));
    gtk_window_set_default_size(window, width, height);
    if (settings_.min_size) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(std::lround(settings_.min_size->width));
        geometry.min_height = static_cast<int>(std::lround(settings_.min_size->height));
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (!settings_.resizable) {
        GdkGeometry geometry{};
        geometry.min_width = geometry.max_width = width;
        geometry.min_height = geometry.max_height = height;
        gtk_window_set_geometry_hints(
            window, nullptr, &geometry,
            static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }

    if (settings_.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window_);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(window_, visual);
        }
        gtk_widget_set_app_paintable(window_, TRUE);
    }

    if (const auto background = background_color()) {
        const std::string css =
            "window { background-color: rgba(" + std::to_string(background->red) + "," +
            std::to_string(background->green) + "," + std::to_string(background->blue) + "," +
            std::to_string(background->alpha / 255.0) + "); }";
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                       GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }

    g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    if (settings_.visible) map_now();
}

void DesktopWindow::map_now() {
    gtk_widget_show(window_);
    // The X server paints the window's exposed parts in this colour itself, while the main
    // thread is still busy with the setup hook and before the toolkit draws its first frame.
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (const auto background = background_color(); background && !settings_.transparent) {
        const GdkRGBA rgba = to_gdk(*background);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_set_background_rgba(gdk_window, &rgba);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    gdk_display_flush(gdk_window_get_display(gdk_window));
}

void DesktopWindow::create_view() {
    if (view_ != nullptr) return;
    scripts_ = webkit_user_content_manager_new();
    // A related view brings its web context along; naming both is refused.
    WebKitWebView* related = runtime_.related_view(*this);
    view_ = WEBKIT_WEB_VIEW(related != nullptr
                                ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                               "user-content-manager", scripts_, nullptr)
                                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                               runtime_.web_context(), "user-content-manager",
                                               scripts_, nullptr));
    g_object_unref(scripts_);  // the webview keeps its own reference

    if (const auto background = background_color()) {
        const GdkRGBA rgba = to_gdk(*background);
        webkit_web_view_set_background_color(view_, &rgba);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    take_file_drops(view_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

DesktopRuntime::DesktopRuntime(DesktopAppOptions options) : options_(std::move(options)) {
    web_context_ = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(
        web_context_, std::string(kAppScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            auto& assets = *static_cast<AssetResolver*>(data);
            const std::string path = request_path(webkit_uri_scheme_request_get_uri(request));
            std::optional<AssetResponse> asset = assets ? assets(path) : std::nullopt;
            if (!asset) {
                GError* error =
                    g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
                return;
            }
            GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            WebKitURISchemeResponse* response =
                webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
            webkit_uri_scheme_response_set_status(response, 200, nullptr);
            webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
            webkit_uri_scheme_request_finish_with_response(request, response);
            g_object_unref(response);
            g_object_unref(stream);
            g_bytes_unref(bytes);
        },
        &options_.assets, nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        webkit_web_context_get_security_manager(web_context_), std::string(kAppScheme).c_str());

    if (options_.default_icon) {
        const RgbaIcon& icon = *options_.default_icon;
        GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
            pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
            static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(pixels);
    }
}

std::shared_ptr<Window> DesktopRuntime::get_window(std::string_view label) {
    std::lock_guard guard(windows_lock_);
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second;
}

// A window built later shares the main window's web process rather than starting one more for
// a page of its own.
WebKitWebView* DesktopRuntime::related_view(const DesktopWindow& window) {
    const auto main = std::static_pointer_cast<DesktopWindow>(get_window("main"));
    return main != nullptr && main.get() != &window ? main->view() : nullptr;
}

std::shared_ptr<DesktopWindow> DesktopRuntime::create_window(const WindowSettings& settings) {
    auto window = std::make_shared<DesktopWindow>(*this, loop_, settings);
    window->create();
    std::lock_guard guard(windows_lock_);
    windows_[settings.label] = window;
    return window;
}

Result<std::shared_ptr<Window>> DesktopRuntime::build_window(const WindowSettings& settings) {
    return loop_.call([&]() -> Result<std::shared_ptr<Window>> {
        if (get_window(settings.label) != nullptr) {
            return make_error("a window labelled `" + settings.label + "` already exists");
        }
        auto window = create_window(settings);
        window->load();
        return std::shared_ptr<Window>(window);
    });
}

std::optional<std::pair<double, double>> DesktopRuntime::cursor_position() {
    return loop_.call([]() -> std::optional<std::pair<double, double>> {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer == nullptr) return std::nullopt;
        double x = 0, y = 0;
        gdk_device_get_position_double(pointer, nullptr, &x, &y);
        const int scale = root_scale();
        return std::pair{x * scale, y * scale};
    });
}

std::optional<Monitor> DesktopRuntime::monitor_from_point(std::int32_t x, std::int32_t y) {
    return loop_.call([x, y]() -> std::optional<Monitor> {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return std::nullopt;
        // Containment tested here: the toolkit's own lookup falls back to a nearby monitor.
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            const Monitor monitor = physical_monitor(gdk_display_get_monitor(display, i));
            if (x >= monitor.x && x < monitor.x + monitor.width && y >= monitor.y &&
                y < monitor.y + monitor.height) {
                return monitor;
            }
        }
        return std::nullopt;
    });
}

std::optional<Monitor> DesktopRuntime::primary_monitor() {
    return loop_.call([]() -> std::optional<Monitor> {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor =
            display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
        if (monitor == nullptr) return std::nullopt;
        return physical_monitor(monitor);
    });
}

Result<std::filesystem::path> DesktopRuntime::resource_dir() {
    auto executable = current_executable();
    if (!executable) return make_error(executable.error());
    return executable->parent_path();
}

std::vector<std::string> DesktopRuntime::hide_all_windows() {
    return loop_.call([this] {
        std::vector<std::shared_ptr<DesktopWindow>> windows;
        {
            std::lock_guard guard(windows_lock_);
            for (auto& [label, window] : windows_) windows.push_back(window);
        }
        std::vector<std::string> hidden;
        for (auto& window : windows) {
            if (!window->visible()) continue;
            window->hide();
            hidden.push_back(window->label());
        }
        return hidden;
    });
}

void DesktopRuntime::exit(std::int32_t code) {
    loop_.post([self = shared_from_this(), code] { self->request_exit(code); });
}

void DesktopRuntime::page_load(DesktopWindow& window, PageLoad event) {
    if (!options_.on_page_load) return;
    if (event == PageLoad::started) {
        StartingPageWebview webview(window.label(), window.scripts());
        options_.on_page_load(webview, event);
    } else {
        LoadedPageWebview webview(window.label(), window.view());
        options_.on_page_load(webview, event);
    }
}

void DesktopRuntime::window_destroyed(const DesktopWindow& window) {
    const bool was_main = window.label() == "main";
    {
        std::lock_guard guard(windows_lock_);
        auto found = windows_.find(window.label());
        if (found != windows_.end() && found->second.get() == &window) windows_.erase(found);
    }
    // Closing the main window ends the application, whatever other windows are open.
    if (was_main) request_exit(std::nullopt);
}

void DesktopRuntime::request_exit(std::optional<std::int32_t> code) {
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
    if (on_run_event_) on_run_event_(shared_from_this(), ExitRequested{code});
    gtk_main_quit();
}

void DesktopRuntime::run(RunEventHandler on_run_event) {
    on_run_event_ = std::move(on_run_event);
    std::vector<std::shared_ptr<DesktopWindow>> configured;
    for (const auto& settings : options_.windows) configured.push_back(create_window(settings));

    if (options_.setup) {
        if (auto result = options_.setup(shared_from_this()); !result) {
            std::fprintf(stderr, "start-up failed: %s\n", result.error().c_str());
            end_process_now(1);
        }
    }
    // The configured windows load only now, so that the setup hook runs before any page-load
    // event, as it would if the loads had started with the windows.
    for (auto& window : configured) window->load();

    gtk_main();
    // From here on no window call waits for the loop, and none from another thread runs.
    loop_.end();
    on_run_event_(shared_from_this(), Exit{});
    end_process_now(exit_code_.value_or(0));
}

Result<SingleInstance::Role> DesktopRuntime::start_facilities() {
    std::weak_ptr<DesktopRuntime> weak = weak_from_this();
    FacilityStart facilities;
    facilities.single_instance = options_.single_instance.get();
    // Handed to the main loop; the second start's answer waits for the callback, though not for
    // ever: a loop that is busy or gone must not hold the listener.
    facilities.on_second_start = [weak](SecondStart start) {
        auto self = weak.lock();
        if (!self) return;
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        self->loop_.post([self, start = std::move(start), done]() mutable {
            if (self->options_.on_second_instance) {
                self->options_.on_second_instance(self, std::move(start.arguments),
                                                  std::move(start.working_directory));
            }
            done->set_value();
        });
        finished.wait_for(std::chrono::seconds(5));
    };
    facilities.hotkey = options_.hotkey.get();
    facilities.on_hotkey = [weak](const Shortcut& shortcut, HotkeyState state) {
        auto self = weak.lock();
        if (self && self->options_.on_hotkey) self->options_.on_hotkey(self, shortcut, state);
    };
    return initialise_facilities(facilities);
}

Result<std::shared_ptr<DesktopRuntime>> build_desktop_app(DesktopAppOptions options) {
    // The hotkey grab, window positions and the input shape are X11 mechanisms: under Wayland
    // the shell runs through XWayland rather than half-working.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return make_error(std::string("cannot open display: ") + (display ? display : ""));
    }
    auto runtime = std::make_shared<DesktopRuntime>(std::move(options));
    auto role = runtime->start_facilities();
    if (!role) return make_error(role.error());
    if (*role == SingleInstance::Role::second) {
        // Handed over to the first instance: no window, nothing more of this start.
        end_process_now(0);
    }
    return runtime;
}

void run_desktop_app(std::shared_ptr<DesktopRuntime> runtime, RunEventHandler on_run_event) {
    runtime->run(std::move(on_run_event));
}

}  // namespace quorvane::platform::desktop
