#pragma once

// The narrow view of the desktop webview-window framework that the shell's logic is given:
// windows by label, a builder for windows made at run time, cursor and monitor queries, the
// resource directory, managed state and the exit. Window operations may be called from any
// thread; the framework carries them out on its main loop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "platform/managed_state.h"

namespace quorvane::platform {

class DeepLink;

struct Color {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct LogicalSize {
    double width = 0, height = 0;
};

struct PhysicalPosition {
    std::int32_t x = 0, y = 0;
};

// A monitor's whole area in physical pixels.
struct Monitor {
    std::int32_t x = 0, y = 0;
    std::int32_t width = 0, height = 0;
    double scale_factor = 1.0;
};

// Every setting a window can be made with; the defaults are the framework's.
struct WindowSettings {
    std::string label;
    std::string url = "index.html";  // a page of the application origin
    std::string title;
    LogicalSize size{800, 600};
    std::optional<LogicalSize> min_size;
    bool center = false;
    std::optional<Color> background_color;
    bool visible = true;
    bool resizable = true;
    bool decorations = true;
    bool shadow = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool transparent = false;
    bool focused = true;
};

class Window {
  public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void unminimize() = 0;
    virtual void set_focus() = 0;
    // The informational kind: the window asks for attention without taking the focus.
    virtual void request_user_attention() = 0;
    virtual void set_ignore_cursor_events(bool ignore) = 0;
    virtual void set_position(PhysicalPosition position) = 0;
};

class Webview {
  public:
    virtual ~Webview() = default;
    virtual const std::string& label() const = 0;
    virtual void eval(std::string_view script) = 0;
};

enum class PageLoad { started, finished };

struct ExitRequested {
    std::optional<std::int32_t> code;
};
struct Exit {};
struct OtherRunEvent {};
using RunEvent = std::variant<ExitRequested, Exit, OtherRunEvent>;

// The application handle. Background threads each keep a copy of the shared pointer.
class App {
  public:
    virtual ~App() = default;

    virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
    virtual Result<std::shared_ptr<Window>> build_window(const WindowSettings& settings) = 0;

    // Physical pixels; absent when the query fails.
    virtual std::optional<std::pair<double, double>> cursor_position() = 0;
    // Only a monitor that contains the point; no fallback to a nearby one.
    virtual std::optional<Monitor> monitor_from_point(std::int32_t x, std::int32_t y) = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;

    // The folder that holds the executable.
    virtual Result<std::filesystem::path> resource_dir() = 0;

    // Absent when the facility was not registered.
    virtual DeepLink* deep_link() = 0;

    // The clean-up before the process ends on its own: hides every window. Returns the labels
    // of those it hid, that is of those that were visible, so that a clean-up whose end never
    // came can show them again.
    virtual std::vector<std::string> hide_all_windows() = 0;
    // Requests the exit of the event loop with an exit code.
    virtual void exit(std::int32_t code) = 0;

    virtual ManagedState& managed_state() = 0;

    template <class T>
    T& state() {
        return managed_state().get<T>();
    }
};

using AppHandle = std::shared_ptr<App>;

using PageLoadHook = std::function<void(Webview&, PageLoad)>;
using SetupHook = std::function<Result<void>(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

}  // namespace quorvane::platform
