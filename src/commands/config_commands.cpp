#include "commands/config_commands.hpp"

#include "core/config_file.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"

#include <filesystem>

namespace vorn::commands {

std::string get_config_path() {
    auto path = core::config_path();
    if (!path) {
        spdlog::warn("get_config_path: {}", path.error());
        return {};
    }
    return core::utf8_lossy(path->string());
}

void open_config_file() {
    auto path = core::config_path();
    if (!path) return;
    core::SpawnOptions opts;
    opts.argv = {"xdg-open", path->string()};
    (void)core::spawn_detached(opts);
}

void open_config_folder() {
    auto path = core::config_path();
    if (!path) return;
    std::filesystem::path dir = path->parent_path();
    if (dir.empty()) return;
    core::SpawnOptions opts;
    opts.argv = {"xdg-open", dir.string()};
    (void)core::spawn_detached(opts);
}

core::WindowCommandTable config_window_commands() {
    using nlohmann::json;
    core::WindowCommandTable t;
    t.push_back({"get_config_path", core::MainThreadCommand([](const json&) -> core::CommandAnswer {
                     return json(get_config_path());
                 })});
    t.push_back({"open_config_file", core::MainThreadCommand([](const json&) -> core::CommandAnswer {
                     open_config_file();
                     return json(nullptr);
                 })});
    t.push_back({"open_config_folder", core::MainThreadCommand([](const json&) -> core::CommandAnswer {
                     open_config_folder();
                     return json(nullptr);
                 })});
    return t;
}

}  // namespace vorn::commands
