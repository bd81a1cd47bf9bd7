// Real peers of the GUI tests: the X server (finding, inspecting and closing a window by title)
// and the session bus (the tray's exported menu and properties).
#pragma once

#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

inline bool have_display() { return std::getenv("DISPLAY") != nullptr; }
inline bool have_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

class XClient {
public:
    using Window = unsigned long;
    XClient();
    ~XClient();
    explicit operator bool() const { return d_ != nullptr; }

    // Windows (any depth) whose WM_NAME is `title` and whose _NET_WM_PID is `pid`.
    std::vector<Window> windows(const std::string& title, pid_t pid);
    bool viewable(Window w);
    bool any_viewable(const std::string& title, pid_t pid);
    // What the window manager's close button sends.
    void request_close(Window w);
    // Puts `w` above its siblings (other programs' windows on the same display cover it otherwise).
    void raise(Window w);

    // The window's pixels as 0xRRGGBB, row by row; empty when it cannot be read.
    struct Image {
        int width = 0, height = 0;
        std::vector<std::uint32_t> rgb;
        std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
    };
    Image capture(Window w);

private:
    void walk(Window w, const std::string& title, pid_t pid, std::vector<Window>& out);
    pid_t pid_of(Window w);
    void* d_;
};

// The tray of a process as seen over the session bus.
class TrayPeer {
public:
    TrayPeer() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
    ~TrayPeer() {
        if (bus_) g_object_unref(bus_);
    }
    explicit operator bool() const { return bus_ != nullptr; }

    // Finds the unique bus name of `pid` that exports an indicator; false until it exists.
    bool find(pid_t pid) {
        GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr);
        if (!r) return false;
        GVariantIter* it;
        g_variant_get(r, "(as)", &it);
        const char* name;
        std::vector<std::string> names;
        while (g_variant_iter_next(it, "&s", &name))
            if (name[0] == ':') names.push_back(name);
        g_variant_iter_free(it);
        g_variant_unref(r);
        for (const auto& n : names) {
            GVariant* p = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", n.c_str()));
            if (!p) continue;
            guint32 owner = 0;
            g_variant_get(p, "(u)", &owner);
            g_variant_unref(p);
            if (static_cast<pid_t>(owner) != pid) continue;
            auto item = find_item_path(n, "/");
            if (item) {
                name_ = n;
                item_path_ = *item;
                return true;
            }
        }
        return false;
    }

    // The menu's items once there are any: the item can be registered before its menu is
    // exported, and a host reads the menu when it comes. Empty when none came within `limit`.
    nlohmann::json layout_when_exported(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto items = layout();
            if (!items.empty() || std::chrono::steady_clock::now() >= end) return items;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The menu's items, top to bottom: {"id": int, "label": text, "type": "separator"|"standard"}.
    nlohmann::json layout() {
        GVariant* r = call(name_, item_path_ + "/Menu", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        nlohmann::json out = nlohmann::json::array();
        if (!r) return out;
        guint32 revision;
        GVariant* root;
        g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id;
            GVariant* props;
            GVariant* sub;
            g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
            nlohmann::json item = {{"id", id}, {"label", ""}, {"type", "standard"}, {"enabled", true}};
            GVariantDict dict;
            g_variant_dict_init(&dict, props);
            const char* s;
            if (g_variant_dict_lookup(&dict, "label", "&s", &s)) item["label"] = s;
            if (g_variant_dict_lookup(&dict, "type", "&s", &s)) item["type"] = s;
            gboolean enabled;
            if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) item["enabled"] = static_cast<bool>(enabled);
            g_variant_dict_clear(&dict);
            out.push_back(item);
            g_variant_unref(props);
            g_variant_unref(sub);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(r);
        return out;
    }

    // What a tray host sends when the user chooses the item.
    bool click(int id) {
        GVariant* r = call(name_, item_path_ + "/Menu", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (r) g_variant_unref(r);
        return r != nullptr;
    }

    std::optional<std::string> title() {
        GVariant* r = call(name_, item_path_, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"));
        if (!r) return std::nullopt;
        GVariant* v;
        g_variant_get(r, "(v)", &v);
        std::string t = g_variant_get_string(v, nullptr);
        g_variant_unref(v);
        g_variant_unref(r);
        return t;
    }

private:
    GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method, GVariant* args) {
        return g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    }
    // The object path that holds a child "Menu" and implements the StatusNotifierItem interface.
    std::optional<std::string> find_item_path(const std::string& dest, const std::string& path) {
        GVariant* r = call(dest, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
        if (!r) return std::nullopt;
        const char* xml;
        g_variant_get(r, "(&s)", &xml);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        g_variant_unref(r);
        if (!info) return std::nullopt;
        std::optional<std::string> found;
        if (g_dbus_node_info_lookup_interface(info, "org.kde.StatusNotifierItem")) found = path;
        for (int i = 0; !found && info->nodes && info->nodes[i]; ++i) {
            std::string child = path == "/" ? "/" + std::string(info->nodes[i]->path) : path + "/" + info->nodes[i]->path;
            found = find_item_path(dest, child);
        }
        g_dbus_node_info_unref(info);
        return found;
    }

    GDBusConnection* bus_;
    std::string name_, item_path_;
};

}  // namespace vorn::test
