#include "core/event_backlog.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "shell/web_shell.hpp"

#include <dlfcn.h>
#include <malloc.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace vorn::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs `f` on the main loop; never waits.
void post_main(std::function<void()> f) {
    auto* heap = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs `f` on the main loop after `delay`; never waits.
void post_main_after(std::chrono::milliseconds delay, std::function<void()> f) {
    auto* heap = new std::function<void()>(std::move(f));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Events on their way to the page. The first event after a quiet spell goes at once; while events
// keep coming they go in batches, at most one per interval, merged as the backlog merges them, so
// the page's work and the memory between the two sides stay bounded whatever the links do.
//
// While the window is hidden nothing is handed over: the page would only redraw from it. The
// backlog keeps what must not be lost (the latest state of each server and bridge, the activity
// lines within the page's own limit, approvals) and it all goes to the page as the window is
// shown, before its first frame; the periodic tasks that raise events then wake neither the main
// loop nor the web process. Only what the page acts on for the user (the tray's Connect All and
// Disconnect All) is handed over while hidden.
constexpr std::chrono::milliseconds kEventInterval{250};
constexpr std::chrono::milliseconds kReleaseDelay{3000};
struct EventPump {
    std::mutex m;
    core::EventBacklog backlog;          // guarded by `m`
    std::vector<core::QueuedEvent> now;  // guarded by `m`: raised while hidden, handed over anyway
    bool scheduled = false;              // guarded by `m`: a delivery is on its way
    bool hidden = true;                  // guarded by `m`: the window is created hidden
    std::string tooltip;                 // guarded by `m`: the last one set
    std::map<std::string, std::string> last_state;  // guarded by `m`: see repeated_state
    std::chrono::steady_clock::time_point last{};  // main thread only
};

// The tray task raises the overall count every cycle and the bridge poller each bridge's state; one
// the page already has (or that waits for it) is not sent again, so a quiet agent does not wake
// the page. Keeps the last text of each such state in `last`.
bool repeated_state(std::map<std::string, std::string>& last, const std::string& event, const nlohmann::json& payload) {
    std::string key;
    if (event == "aggregate-status") {
        key = event;
    } else if (event == "bridge-status" && payload.is_object()) {
        auto name = payload.find("name");
        if (name == payload.end() || !name->is_string()) return false;
        key = event + "\n" + name->get<std::string>() + (payload.contains("addin") ? "\n+addin" : "");
    } else {
        return false;
    }
    std::string text = core::answer_text(payload);
    auto [it, added] = last.try_emplace(std::move(key), text);
    if (added) return false;
    if (it->second == text) return true;
    it->second = std::move(text);
    return false;
}

bool acted_on_while_hidden(const std::string& event) { return event == "tray-connect" || event == "tray-disconnect"; }

// {"ok": value} or {"err": text}; the page API unwraps it, so errors reach the page as strings.
std::string wrap_answer(const core::CommandAnswer& a) {
    if (a.ok()) return "{\"ok\":" + core::answer_text(a.value()) + "}";
    json wrapped = json::object();
    wrapped["err"] = a.error();
    return dump(wrapped);
}

bool is_app_uri(const char* uri) { return uri && std::string_view(uri).starts_with(kAppOrigin); }

// libayatana-appindicator3 (else libappindicator3), loaded at run time so the agent starts
// without it.
struct Indicator {
    using New = void* (*)(const char*, const char*, int);
    using SetStatus = void (*)(void*, int);
    using SetMenu = void (*)(void*, GtkMenu*);
    using SetTitle = void (*)(void*, const char*);
    using SetThemePath = void (*)(void*, const char*);
    using SetSecondary = void (*)(void*, GtkWidget*);
    using SetIcon = void (*)(void*, const char*, const char*);

    void* lib = nullptr;
    New create = nullptr;
    SetStatus set_status = nullptr;
    SetMenu set_menu = nullptr;
    SetTitle set_title = nullptr;
    SetThemePath set_theme_path = nullptr;
    SetSecondary set_secondary = nullptr;
    SetIcon set_icon = nullptr;

    core::Status load() {
        for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
            lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (lib) break;
        }
        if (!lib) return core::err("no app indicator library (libayatana-appindicator3 or libappindicator3)");
        create = reinterpret_cast<New>(dlsym(lib, "app_indicator_new"));
        set_status = reinterpret_cast<SetStatus>(dlsym(lib, "app_indicator_set_status"));
        set_menu = reinterpret_cast<SetMenu>(dlsym(lib, "app_indicator_set_menu"));
        set_title = reinterpret_cast<SetTitle>(dlsym(lib, "app_indicator_set_title"));
        set_theme_path = reinterpret_cast<SetThemePath>(dlsym(lib, "app_indicator_set_icon_theme_path"));
        set_secondary = reinterpret_cast<SetSecondary>(dlsym(lib, "app_indicator_set_secondary_activate_target"));
        set_icon = reinterpret_cast<SetIcon>(dlsym(lib, "app_indicator_set_icon_full"));
        if (!create || !set_status || !set_menu || !set_title) return core::err("app indicator library lacks its functions");
        return {};
    }
};

}  // namespace

struct WebShell::Impl : std::enable_shared_from_this<WebShell::Impl> {
    EmbeddedSet assets;
    ShellOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::shared_ptr<const CommandBridge> bridge;
    std::function<void()> on_load_finished;
    std::function<void(const std::string&)> on_tray_item;
    Indicator indicator;
    void* tray = nullptr;
    GtkWidget* menu = nullptr;
    std::atomic<bool> alive{true};
    std::shared_ptr<EventPump> events = std::make_shared<EventPump>();
    int exit_code = 0;
    bool running = false;
    bool quit_asked = false;

    // ---- scheme ------------------------------------------------------------------------------
    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<Asset> asset;
        if (is_app_uri(uri)) {
            std::string path = webkit_uri_scheme_request_get_path(request);
            asset = find_asset(self->assets, path);
        }
        if (!asset) {
            GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", uri ? uri : "");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        auto* holder = new std::string(std::move(asset->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", self->options.csp.c_str());
        soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // ---- page calls ----------------------------------------------------------------------------
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<Impl*>(data);
        JSCContext* js = jsc_value_get_context(value);
        auto answer_now = [reply, js](const core::CommandAnswer& a) {
            std::string text = wrap_answer(a);
            JSCValue* v = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
        };
        json call;
        if (jsc_value_is_string(value)) {
            char* s = jsc_value_to_string(value);
            call = json::parse(s, nullptr, false);
            g_free(s);
        }
        std::string name;
        if (call.is_object() && call.contains("command") && call["command"].is_string()) name = call["command"];
        if (!call.is_object() || name.empty()) {
            answer_now(core::err("invalid command call"));
            return TRUE;
        }
        // The commands serve the app's own page only.
        if (!is_app_uri(webkit_web_view_get_uri(self->view))) {
            answer_now(core::err(fmt::format("Command {} refused: the window does not show the app's page", name)));
            return TRUE;
        }
        if (!self->bridge) {
            answer_now(core::err(fmt::format("Command {} not found", name)));
            return TRUE;
        }
        json args = call.contains("args") ? call["args"] : json::object();
        webkit_script_message_reply_ref(reply);
        g_object_ref(js);
        std::weak_ptr<Impl> weak = self->weak_from_this();
        self->bridge->call(name, std::move(args), [reply, js, weak](const core::CommandAnswer& a) {
            post_main([reply, js, a, weak] {
                std::string text = wrap_answer(a);
                JSCValue* v = jsc_value_new_string(js, text.c_str());
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        });
        return TRUE;
    }

    // ---- events --------------------------------------------------------------------------------
    // One page call for the whole batch: each call is a message to the web process and a script
    // run there, so a burst (a hundred servers connecting) costs the page one run, not hundreds.
    void emit_batch(const std::vector<core::QueuedEvent>& batch) {
        if (!view || batch.empty()) return;
        // [[name, payload], ...]: the payloads are JSON texts already and go in as they are.
        std::string text = "[";
        for (const auto& e : batch) {
            if (text.size() > 1) text += ',';
            text += '[';
            text += dump(json(e.name));
            text += ',';
            text += e.payload;
            text += ']';
        }
        text += ']';
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "events", "s", text.c_str());
        GVariant* args = g_variant_dict_end(&dict);
        static const char body[] = "if (window.__VORN_DISPATCH__) window.__VORN_DISPATCH__(events);";
        webkit_web_view_call_async_javascript_function(view, body, -1, args, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr);
    }

    // ---- navigation ----------------------------------------------------------------------------
    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (!is_app_uri(uri)) {
                spdlog::warn("Navigation refused: {}", core::log_excerpt(uri ? uri : ""));
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    // The right-click menu keeps only the editing entries (copy, cut, paste, select all, spelling,
    // input methods); Reload and the other navigation entries would drop the page's state, a pending
    // approval with it. With nothing left no menu is shown.
    static bool editing_action(WebKitContextMenuAction a) {
        switch (a) {
            case WEBKIT_CONTEXT_MENU_ACTION_COPY:
            case WEBKIT_CONTEXT_MENU_ACTION_CUT:
            case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
            case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
            case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
            case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
            case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
            case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
            case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
            case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
            case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
            case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
            case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
                return true;
            default:
                return false;
        }
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        bool kept_entry = false;
        for (GList* l = items; l; l = l->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
            if (webkit_context_menu_item_is_separator(item)) continue;
            if (editing_action(webkit_context_menu_item_get_stock_action(item))) kept_entry = true;
            else webkit_context_menu_remove(menu, item);
        }
        g_list_free(items);
        // Separators left at either end or side by side are dropped too.
        items = g_list_copy(webkit_context_menu_get_items(menu));
        bool last_was_separator = true;
        for (GList* l = items; l; l = l->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
            bool separator = webkit_context_menu_item_is_separator(item);
            if (separator && (last_was_separator || !l->next)) webkit_context_menu_remove(menu, item);
            else last_was_separator = separator;
        }
        g_list_free(items);
        return kept_entry ? FALSE : TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (event != WEBKIT_LOAD_FINISHED) return;
        if (self->on_load_finished) self->on_load_finished();
        self->release_memory_soon();  // started hidden (autostart): the window may never be shown
    }

    // A while after the window is hidden (the page has stopped its timers by then), the agent's
    // own heap gives its free pages back: what the start-up and the shown window used is not kept
    // for a day in the tray.
    bool release_scheduled = false;
    void release_memory_soon() {
        if (release_scheduled) return;
        {
            std::lock_guard g(events->m);
            if (!events->hidden) return;
        }
        release_scheduled = true;
        std::weak_ptr<Impl> weak = weak_from_this();
        post_main_after(kReleaseDelay, [weak] {
            auto self = weak.lock();
            if (!self || !self->alive) return;
            self->release_scheduled = false;
            {
                std::lock_guard g(self->events->m);
                if (!self->events->hidden) return;
            }
            malloc_trim(0);
        });
    }

    static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
        gtk_widget_hide(w);  // closing only hides; the agent keeps running in the tray
        return TRUE;
    }

    // The window's "show" and "hide": the page gets what waited for it before it is drawn again.
    static void on_show(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::vector<core::QueuedEvent> batch;
        {
            std::lock_guard g(self->events->m);
            if (!self->events->hidden) return;
            self->events->hidden = false;
            batch = self->events->backlog.take();
        }
        self->events->last = std::chrono::steady_clock::now();
        self->emit_batch(batch);
    }
    static void on_hide(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        {
            std::lock_guard g(self->events->m);
            self->events->hidden = true;
        }
        self->release_memory_soon();
    }

    void show() {
        if (!window) return;
        gtk_widget_show_all(window);
        gtk_window_deiconify(GTK_WINDOW(window));
        gtk_window_present(GTK_WINDOW(window));
    }

    void exit(int code) {
        exit_code = code;
        quit_asked = true;
        if (running) gtk_main_quit();
    }

    void build(const std::string& api_script) {
        context = new_app_web_context();
        webkit_web_context_register_uri_scheme(context, kAppScheme, &Impl::serve, this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                               kAppScheme);
        content = webkit_user_content_manager_new();
        WebKitUserScript* script = webkit_user_script_new(api_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        g_signal_connect(content, "script-message-with-reply-received::vorn", G_CALLBACK(&Impl::on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "vorn", nullptr);

        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
        apply_app_view_settings(view);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_policy), this);
        g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::on_context_menu), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_set_name(window, "main");
        gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
        GdkGeometry hints{};
        hints.min_width = options.min_width;
        hints.min_height = options.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
        g_signal_connect(window, "show", G_CALLBACK(&Impl::on_show), this);
        g_signal_connect(window, "hide", G_CALLBACK(&Impl::on_hide), this);
        gtk_widget_show(GTK_WIDGET(view));

        std::string uri = std::string(kAppOrigin) + options.start_page;
        webkit_web_view_load_uri(view, uri.c_str());
    }

    ~Impl() {
        if (menu) gtk_widget_destroy(menu);
        if (tray) g_object_unref(tray);
        if (window) gtk_widget_destroy(window);
        if (content) g_object_unref(content);
        if (context) g_object_unref(context);
    }
};

namespace {

class GtkAppHandle : public core::AppHandle {
public:
    GtkAppHandle(std::weak_ptr<WebShell::Impl> impl, std::shared_ptr<EventPump> events,
                 std::optional<fs::path> resource_dir)
        : impl_(std::move(impl)), events_(std::move(events)), resource_dir_(std::move(resource_dir)) {}
    void emit(const std::string& event, const nlohmann::json& payload) override {
        {
            std::lock_guard g(events_->m);
            if (repeated_state(events_->last_state, event, payload)) return;
            if (!events_->hidden) {
                events_->backlog.push(event, payload);
            } else if (acted_on_while_hidden(event)) {
                events_->now.push_back({event, core::answer_text(payload), {}});
            } else {
                events_->backlog.push(event, payload);  // waits for the window to be shown
                return;
            }
            if (!claim_delivery_locked()) return;
        }
        post_delivery();
    }
    void emit_keepalive_line(core::KeepaliveLine line) override {
        {
            std::lock_guard g(events_->m);
            events_->backlog.push_keepalive(std::move(line));
            // A hidden window takes it when it is shown.
            if (events_->hidden || !claim_delivery_locked()) return;
        }
        post_delivery();
    }
    void show_main_window() override {
        post([](WebShell::Impl& s) { s.show(); });
    }
    void set_tray_tooltip(const std::string& text) override {
        {
            // The tray task sets it every cycle; an unchanged text is not sent again.
            std::lock_guard g(events_->m);
            if (events_->tooltip == text) return;
            events_->tooltip = text;
        }
        post([text](WebShell::Impl& s) {
            if (s.tray && s.indicator.set_title) s.indicator.set_title(s.tray, text.c_str());
        });
    }
    void request_exit(int code) override {
        post([code](WebShell::Impl& s) { s.exit(code); });
    }
    std::optional<fs::path> resource_dir() const override { return resource_dir_; }

private:
    // Under the lock: whether this caller posts the delivery (none is on its way yet).
    bool claim_delivery_locked() {
        if (events_->scheduled) return false;
        events_->scheduled = true;
        return true;
    }
    void post_delivery() {
        post_main([weak = impl_, events = events_] { deliver(weak, events); });
    }

    // On the main loop: hands the backlog to the page, or waits for the rest of the interval.
    static void deliver(const std::weak_ptr<WebShell::Impl>& weak, const std::shared_ptr<EventPump>& events) {
        const auto now = std::chrono::steady_clock::now();
        if (now < events->last + kEventInterval) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(events->last + kEventInterval - now);
            post_main_after(wait, [weak, events] { deliver(weak, events); });
            return;
        }
        std::vector<core::QueuedEvent> batch;
        {
            std::lock_guard g(events->m);
            if (!events->hidden) batch = events->backlog.take();
            for (auto& e : events->now) batch.push_back(std::move(e));
            events->now.clear();
            events->scheduled = false;
        }
        events->last = now;
        auto s = weak.lock();
        if (!s || !s->alive) return;
        // Handed over as data: the payload never becomes script text.
        s->emit_batch(batch);
    }
    void post(std::function<void(WebShell::Impl&)> f) {
        post_main([weak = impl_, f = std::move(f)] {
            if (auto s = weak.lock(); s && s->alive) f(*s);
        });
    }
    std::weak_ptr<WebShell::Impl> impl_;
    std::shared_ptr<EventPump> events_;
    std::optional<fs::path> resource_dir_;
};

fs::path tray_icon_dir() {
    const char* runtime = g_get_user_runtime_dir();
    fs::path dir = fs::path(runtime) / fmt::format("vorn-desktop-{}", ::getpid());
    return dir;
}

}  // namespace

WebShell::WebShell(EmbeddedSet assets, ShellOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->assets = assets;
    impl_->options = std::move(options);
    std::string script(page_api_script());
    const std::string marker = "__VERSION__";
    if (auto pos = script.find(marker); pos != std::string::npos) script.replace(pos, marker.size(), json(impl_->options.version).dump());
    impl_->build(script);
}

WebShell::~WebShell() {
    impl_->alive = false;
    remove_tray_image();
}

void WebShell::remove_tray_image() {
    if (impl_->tray) {
        std::error_code ec;
        fs::remove_all(tray_icon_dir(), ec);
    }
}

core::AppHandlePtr WebShell::handle() const {
    return std::make_shared<GtkAppHandle>(impl_, impl_->events, impl_->options.resource_dir);
}

void WebShell::set_bridge(std::shared_ptr<const CommandBridge> bridge) { impl_->bridge = std::move(bridge); }
void WebShell::set_on_load_finished(std::function<void()> f) { impl_->on_load_finished = std::move(f); }

void WebShell::show_main_window() { impl_->show(); }

int WebShell::run() {
    if (!impl_->quit_asked) {
        impl_->running = true;
        gtk_main();
        impl_->running = false;
    }
    return impl_->exit_code;
}

GtkWindow* WebShell::window() const { return GTK_WINDOW(impl_->window); }
WebKitWebView* WebShell::web_view() const { return impl_->view; }

core::Status WebShell::build_tray(const std::vector<TrayItem>& items, std::function<void(const std::string&)> on_item) {
    auto& ind = impl_->indicator;
    if (auto s = ind.load(); !s) return s;
    impl_->on_tray_item = std::move(on_item);
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* first_item = nullptr;
    for (const auto& item : items) {
        GtkWidget* w;
        if (item.id.empty()) {
            w = gtk_separator_menu_item_new();
        } else {
            w = gtk_menu_item_new_with_label(item.label.c_str());
            auto* id = g_strdup(item.id.c_str());
            g_object_set_data_full(G_OBJECT(w), "vorn-id", id, g_free);
            g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                                 auto* self = static_cast<Impl*>(data);
                                 const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "vorn-id"));
                                 if (self->on_tray_item && id) self->on_tray_item(id);
                             }),
                             impl_.get());
            if (!first_item) first_item = w;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    g_object_ref_sink(menu);
    impl_->menu = menu;

    // The indicator takes its image by name from a theme folder of our own.
    fs::path dir = tray_icon_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    {
        std::ofstream out(dir / "vorn-desktop-tray.png", std::ios::binary | std::ios::trunc);
        auto png = tray_icon_png();
        out.write(png.data(), static_cast<std::streamsize>(png.size()));
        if (!out) return core::err("the tray image could not be written");
    }
    void* tray = ind.create("vorn-desktop", "vorn-desktop-tray", 0 /* application status */);
    if (!tray) return core::err("the tray icon could not be created");
    impl_->tray = tray;
    if (ind.set_theme_path) ind.set_theme_path(tray, dir.c_str());
    if (ind.set_icon) ind.set_icon(tray, "vorn-desktop-tray", "Vorn Desktop");
    ind.set_status(tray, 1 /* active */);
    ind.set_menu(tray, GTK_MENU(menu));
    ind.set_title(tray, "Vorn Desktop — Disconnected");
    // The indicator reports no left click; its secondary activation (middle click) stands in for
    // the icon click and shows the window.
    if (ind.set_secondary && first_item) ind.set_secondary(tray, first_item);
    return {};
}

void set_engine_settings() {
    // The engines read these when they start:
    // - Malloc: the web process allocates through the C library. The engine's own allocator keeps a
    //   scavenger thread that wakes every 100 ms from the time memory is freed until it has been
    //   handed back; every page call frees a little, so with the window shown and the page's
    //   status poll running that thread never slept (a third of a shown, idle agent's wake-ups).
    // - JSC_numberOfGCMarkers: the script collector marks with one thread. For a page this small
    //   its seven helper threads only woke each other, about 120 times for each collection.
    // - JSC_useJIT: scripts are interpreted, in the web process and in this process's own engine
    //   (the page's messages and their answers are script values here too). The page does little
    //   and seldom, and the compilers' code and memory cost some 30 MiB across the processes.
    // - WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR: the engine's own watch on the machine's memory woke
    //   the agent every 5 s to read the system's figures; the web process watches its own use
    //   instead, with the engine's default limits (it is never killed for it).
    // They stay in the environment for the life of the process: changing it while another thread
    // reads it (GTK's font set-up does, from a thread of its own) can crash the process.
    static constexpr std::pair<const char*, const char*> kSettings[] = {
        {"Malloc", "1"}, {"JSC_numberOfGCMarkers", "1"}, {"JSC_useJIT", "0"}, {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"}};
    std::vector<std::string> set_here;
    for (const auto& [name, value] : kSettings) {
        if (std::getenv(name)) continue;  // a value the user gave is kept, and passed on
        ::setenv(name, value, 0);
        set_here.emplace_back(name);
    }
    core::keep_from_children(std::move(set_here));
}

WebKitWebContext* new_app_web_context() {
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", pressure, nullptr));
    g_object_unref(data);
    webkit_memory_pressure_settings_free(pressure);
    // One local page and no browsing: the browser model's page and memory caches only hold memory.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

void apply_app_view_settings(WebKitWebView* view) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A page of text and a few boxes draws fine without the GPU; compositing through OpenGL (on
    // machines without a driver, Mesa's LLVM rasteriser) keeps tens of MiB in the web process
    // for the life of the program, also while the window is hidden.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The page's timers must keep time while the window is hidden.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* f = webkit_feature_list_get(features, i);
        std::string_view id = webkit_feature_get_identifier(f);
        if (id == "HiddenPageDOMTimerThrottling" || id == "DOMTimersThrottling")
            webkit_settings_set_feature_enabled(settings, f, FALSE);
    }
    webkit_feature_list_unref(features);
}

std::vector<TrayItem> agent_tray_items() {
    return {{"show", "Show Window"},   {"", ""}, {"connect", "Connect All"}, {"disconnect", "Disconnect All"},
            {"", ""},                  {"settings", "Settings"}, {"", ""},   {"quit", "Quit"}};
}

}  // namespace vorn::shell
