#include "bridges/bridge_status_event.hpp"

#include <nlohmann/json.hpp>

namespace vorn::bridges {

void raise_bridge_status(core::AppHandle& app, const std::string& name, const std::string& status,
                         const std::string& port) {
    nlohmann::json p = nlohmann::json::object();
    p["name"] = name;
    p["port"] = port;
    p["status"] = status;
    app.emit("bridge-status", p);
}

}  // namespace vorn::bridges
