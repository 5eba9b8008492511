/*
 * Stands in for the windowing app in tests. RecordingApp keeps a label-keyed map of
 * RecordingWindow objects, and each window writes "label: operation" lines into the app's own
 * OperationLog by reference, so windows are only usable while their app lives. Windows come from
 * build_window, which logs a build line first, or from add_window for windows present from the
 * start; close_window only drops the map entry. Cursor, monitors, resource directory and build
 * failure are public fields the test fills in before the code under test asks.
 */
#pragma once

// Recording doubles of the platform layer for unit tests: every window operation is appended to
// a public log, and the answers to queries are set by the test.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/deep_link.h"

namespace quorvane::platform::testing {

// One line per operation, for example "main: unminimize" or "indicator: set_position 1580,970".
class OperationLog {
  public:
    // Locked because windows and facilities may append from threads other than the test's.
    void add(std::string entry) {
        std::lock_guard guard(lock_);
        entries_.push_back(std::move(entry));
    }
    // Returns a copy taken under the lock, so a test can inspect it while other threads still
    // append.
    std::vector<std::string> entries() const {
        std::lock_guard guard(lock_);
        return entries_;
    }
    void clear() {
        std::lock_guard guard(lock_);
        entries_.clear();
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::string> entries_;
};

class RecordingWindow : public Window {
  public:
    // visible_ reads settings_.visible after the move, which works only because settings_ is
    // declared before visible_.
    RecordingWindow(WindowSettings settings, OperationLog& log)
        : settings_(std::move(settings)), log_(log), visible_(settings_.visible) {}

    const std::string& label() const override { return settings_.label; }
    const WindowSettings& settings() const { return settings_; }
    // Atomic, so a test thread can read it while hide_all_windows changes it under the app's lock.
    bool visible() const { return visible_; }
    // Hidden by the application's clean-up, which records itself.
    void hide_unrecorded() { visible_ = false; }

    void show() override {
        visible_ = true;
        record("show");
    }
    void hide() override {
        visible_ = false;
        record("hide");
    }
    // These operations change no state here; only the log line shows they happened.
    void unminimize() override { record("unminimize"); }
    void set_focus() override { record("set_focus"); }
    void request_user_attention() override { record("request_user_attention"); }
    void set_ignore_cursor_events(bool ignore) override {
        record(std::string("set_ignore_cursor_events ") + (ignore ? "true" : "false"));
    }
    // A window labelled "indicator" moved to 1580,970 logs "indicator: set_position 1580,970".
    void set_position(PhysicalPosition position) override {
        record("set_position " + std::to_string(position.x) + "," + std::to_string(position.y));
    }

  private:
    // Every line carries the window's label, so one shared log can tell windows apart.
    void record(const std::string& operation) { log_.add(settings_.label + ": " + operation); }

    WindowSettings settings_;
    OperationLog& log_;
    std::atomic<bool> visible_;
};

class RecordingWebview : public Webview {
  public:
    explicit RecordingWebview(std::string label) : label_(std::move(label)) {}
    const std::string& label() const override { return label_; }
    // Scripts are kept in call order, one entry per eval.
    void eval(std::string_view script) override { scripts.emplace_back(script); }

    std::vector<std::string> scripts;

  private:
    std::string label_;
};

class RecordingDeepLink : public DeepLink {
  public:
    // Every call is counted, a failing one too, before the test's error (if any) is returned.
    Result<void> register_all() override {
        std::lock_guard guard(lock_);
        ++registrations;
        if (registration_error) return make_error(*registration_error);
        return {};
    }
    void handle_cli_arguments(const std::vector<std::string>& arguments) override {
        std::lock_guard guard(lock_);
        handled.push_back(arguments);
    }

    int registrations = 0;
    std::optional<std::string> registration_error;
    std::vector<std::vector<std::string>> handled;

  private:
    std::mutex lock_;
};

class RecordingApp : public App {
  public:
    // Null for an unknown label, including one removed by close_window.
    std::shared_ptr<Window> get_window(std::string_view label) override {
        std::lock_guard guard(lock_);
        auto found = windows_.find(std::string(label));
        if (found == windows_.end()) return nullptr;
        return found->second;
    }

    // The build line is logged before the failure check, so a failed build still leaves "label:
    // build" in the log; a second build with the same label replaces the first in the map.
    Result<std::shared_ptr<Window>> build_window(const WindowSettings& settings) override {
        std::lock_guard guard(lock_);
        log.add(settings.label + ": build");
        if (fail_builds) return make_error("window could not be created");
        auto window = std::make_shared<RecordingWindow>(settings, log);
        windows_[settings.label] = window;
        return std::shared_ptr<Window>(window);
    }

    // A window that exists from the start, like `main`.
    std::shared_ptr<RecordingWindow> add_window(WindowSettings settings) {
        std::lock_guard guard(lock_);
        // Unlike build_window, nothing is logged and fail_builds is not consulted; an existing
        // window of the same label is replaced.
        auto window = std::make_shared<RecordingWindow>(std::move(settings), log);
        windows_[window->label()] = window;
        return window;
    }

    // Only forgets the window: nothing is logged and a test still holding it keeps a working
    // object.
    void close_window(std::string_view label) {
        std::lock_guard guard(lock_);
        windows_.erase(std::string(label));
    }

    std::optional<std::pair<double, double>> cursor_position() override { return cursor; }

    // Bounds are half-open: a monitor at x 0 with width 1920 holds x 1919 but not 1920.
    // Overlapping monitors resolve to the first in the vector.
    std::optional<Monitor> monitor_from_point(std::int32_t x, std::int32_t y) override {
        for (const auto& monitor : monitors) {
            if (x >= monitor.x && x < monitor.x + monitor.width && y >= monitor.y &&
                y < monitor.y + monitor.height) {
                return monitor;
            }
        }
        return std::nullopt;
    }

    std::optional<Monitor> primary_monitor() override {
        if (monitors.empty()) return std::nullopt;
        return monitors.front();
    }

    Result<std::filesystem::path> resource_dir() override {
        if (!resource_directory) return make_error("unknown resource directory");
        return *resource_directory;
    }

    DeepLink* deep_link() override { return deep_link_facility.get(); }

    // Writes one "app: hide_all_windows" line and no per-window hide lines, since hide_unrecorded
    // is used. Windows already hidden are skipped and not returned; labels come back in the map's
    // sorted order.
    std::vector<std::string> hide_all_windows() override {
        std::lock_guard guard(lock_);
        log.add("app: hide_all_windows");
        std::vector<std::string> hidden;
        for (auto& [label, window] : windows_) {
            if (!window->visible()) continue;
            window->hide_unrecorded();
            hidden.push_back(label);
        }
        return hidden;
    }
    // Only logs; nothing ends, so the test goes on after an exit.
    void exit(std::int32_t code) override { log.add("app: exit " + std::to_string(code)); }

    ManagedState& managed_state() override { return state_; }

    OperationLog log;
    std::optional<std::pair<double, double>> cursor;
    std::vector<Monitor> monitors;  // the first is the primary monitor
    std::optional<std::filesystem::path> resource_directory;
    std::shared_ptr<RecordingDeepLink> deep_link_facility = std::make_shared<RecordingDeepLink>();
    bool fail_builds = false;

  private:
    std::mutex lock_;
    // A sorted map, so hide_all_windows reports labels in alphabetical order.
    std::map<std::string, std::shared_ptr<RecordingWindow>> windows_;
    ManagedState state_;
};

}  // namespace quorvane::platform::testing
