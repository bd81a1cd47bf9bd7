// All the back end knows of the window: raise an event to the page, show the main window, set the
// tray tooltip, ask the program to exit. Implementations never block the caller.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vorn::core {

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Raises `event` with `payload` to every window and listener. Never throws: an implementation
    // drops what it cannot deliver, so callers raise events without guarding them.
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
    virtual void show_main_window() = 0;
    virtual void set_tray_tooltip(const std::string& text) = 0;
    virtual void request_exit(int code) = 0;
    // The folder the installation keeps the application's bundled files in, when it has one.
    virtual std::optional<std::filesystem::path> resource_dir() const { return std::nullopt; }
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace vorn::core
