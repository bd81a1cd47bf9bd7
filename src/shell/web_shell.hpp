// The window, web view and tray on GTK 3 + WebKitGTK 4.1: one hidden-at-creation window with a
// web view that loads the embedded page through our own scheme (every response carrying the
// page's CSP), the page API, the page's command calls and the back end's events. All GTK calls
// happen on the main thread; the application handle posts to it from any thread.
#pragma once

#include "core/app_handle.hpp"
#include "shell/command_bridge.hpp"
#include "shell/embedded.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace vorn::shell {

struct ShellOptions {
    std::string title = "Vorn Desktop";
    int width = 900, height = 650;
    int min_width = 600, min_height = 400;
    std::string csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";
    std::string start_page = "index.html";
    std::string version;
    // What the application handle reports as the resource folder.
    std::optional<std::filesystem::path> resource_dir;
};

// The app's own origin.
inline constexpr const char* kAppScheme = "vorn";
inline constexpr const char* kAppOrigin = "vorn://app/";

struct TrayItem {
    std::string id;     // empty for a separator
    std::string label;
};

class WebShell {
public:
    // GTK must be initialised. Creates the window (hidden) and starts loading the page.
    WebShell(EmbeddedSet assets, ShellOptions options);
    ~WebShell();
    WebShell(const WebShell&) = delete;
    WebShell& operator=(const WebShell&) = delete;

    // Thread-safe; usable after the shell is gone (then it does nothing).
    core::AppHandlePtr handle() const;

    void set_bridge(std::shared_ptr<const CommandBridge> bridge);
    void set_on_load_finished(std::function<void()> f);

    // Builds the tray icon with these items; `on_item` gets the chosen id, the icon's click shows
    // the window. Fails (returns the reason) when the indicator library or its parts are missing.
    core::Status build_tray(const std::vector<TrayItem>& items, std::function<void(const std::string&)> on_item);

    // Removes the tray's image folder (also done by the destructor, which a program that ends
    // with _Exit never reaches).
    void remove_tray_image();

    // Main thread only.
    void show_main_window();
    int run();  // the event loop; returns the exit code asked for

    GtkWindow* window() const;
    WebKitWebView* web_view() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Puts the script and web engines' settings of the agent in this process's environment (see
// web_shell.cpp), where this process's engine and the web processes it starts read them; children
// started through core::spawn_process don't get them. First thing at start, before any thread.
void set_engine_settings();

// The web context and the web-view settings of the agent's window, for any view that is to be
// built the same way (the benchmarks' empty view). The context is ephemeral; the view settings are
// applied to a view created on such a context.
WebKitWebContext* new_app_web_context();
void apply_app_view_settings(WebKitWebView* view);

// The tray menu of the agent.
std::vector<TrayItem> agent_tray_items();

}  // namespace vorn::shell
