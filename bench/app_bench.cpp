// Start-up time and memory of the agent beside a plain GTK window and an empty WebKitGTK window
// built the same way (the agent's web context and web-view settings, from the shell's own
// functions: ephemeral context, document-viewer cache, the web process's own memory watch in
// place of the engine's system-wide one, no GPU compositing, the same features switched off, the
// web process started with the same settings). "Hidden" means the same for every case: the
// window is shown, then closed with its close button, which only hides it.
// Needs DISPLAY and a session bus (run under Xvfb + dbus-run-session).
//   app_bench            runs every case several times and prints medians and ratios
//   app_bench idle [S] [R] the idle cost over S seconds (default 60), R rounds (default 3): wake-ups
//                        (voluntary context switches of every thread of the process and its
//                        children), CPU time and PSS of the agent with two idle links, hidden and
//                        shown, beside the empty web view, in interleaved rounds; with
//                        VORN_BENCH_AGENT_BEFORE=<binary> that build of the agent runs beside it
//                        (VORN_BENCH_AGENT=<binary> stands for this build's agent)
//                        (a fourth argument "hidden" or "shown" measures only that state)
//   app_bench servers [N] [R] the web process's cost per server: PSS of the agent's processes,
//                        window shown, with 2 and with N (default 102) idle links, R rounds
//                        (default 3) interleaved, each once the activity log holds its 500 entries;
//                        a fourth argument "retrying" leaves every server but the first retrying;
//                        VORN_BENCH_AGENT_BEFORE=<binary> runs that build beside it
//   app_bench --child M  one case: M = webshell | plain-gtk | empty-webview
#include "shell/app.hpp"
#include "shell/web_shell.hpp"
#include "shell/gui_support.hpp"  // the X and D-Bus peers of the shell tests
#include "peers/ws_peer.hpp"

#include <nlohmann/json.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// ---- children --------------------------------------------------------------------------------

// The agent's web context and web-view settings (the shell's own functions), applied to a view of
// an empty page.
WebKitWebView* empty_view_like_the_agents() {
    WebKitWebContext* context = vorn::shell::new_app_web_context();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    vorn::shell::apply_app_view_settings(view);
    return view;
}

int child(const std::string& mode) {
    auto t0 = Clock::now();
    gtk_init(nullptr, nullptr);
    if (mode == "webshell") {
        vorn::shell::ShellOptions o;
        vorn::shell::WebShell shell(vorn::shell::page_assets(), o);
        shell.set_on_load_finished([t0] {
            std::printf("load_finished_ms %.1f\n", ms_since(t0));
            std::fflush(stdout);
        });
        shell.show_main_window();
        gtk_main();
        return 0;
    }
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), "bench");
    gtk_window_set_default_size(GTK_WINDOW(w), 900, 650);
    // Closing only hides, as the agent's window does.
    g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget* self, GdkEvent*, gpointer) -> gboolean {
                         gtk_widget_hide(self);
                         return TRUE;
                     }),
                     nullptr);
    if (mode == "empty-webview") {
        WebKitWebView* view = empty_view_like_the_agents();
        gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                             if (e == WEBKIT_LOAD_FINISHED) {
                                 std::printf("load_finished_ms %.1f\n", ms_since(*static_cast<Clock::time_point*>(p)));
                                 std::fflush(stdout);
                             }
                         }),
                         &t0);
        webkit_web_view_load_html(view, "<!doctype html><html><body></body></html>", "about:blank");
        gtk_widget_show(GTK_WIDGET(view));
    }
    gtk_widget_show_all(w);
    gtk_main();
    return 0;
}

// ---- driver ----------------------------------------------------------------------------------

pid_t start(const std::vector<std::string>& argv, const fs::path& out) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    posix_spawn(&pid, a[0], &fa, &attr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return pid;
}

void stop(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
}

// Every process descending from `root`, itself included.
std::set<pid_t> family(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (auto& e : fs::directory_iterator("/proc")) {
        auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        std::getline(in, line);
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    std::set<pid_t> out{root};
    bool grew = true;
    while (grew) {
        grew = false;
        for (auto [p, pp] : parent)
            if (out.count(pp) && !out.count(p)) out.insert(p), grew = true;
    }
    return out;
}

// The family's private memory (USS): unlike PSS it does not shrink when other programs on the
// machine map the same libraries.
double private_mib(pid_t root) {
    double kib = 0;
    for (pid_t p : family(root)) {
        std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
        std::string key, unit;
        double v;
        while (in >> key) {
            if (key == "Private_Clean:" || key == "Private_Dirty:") {
                in >> v >> unit;
                kib += v;
                continue;
            }
            std::getline(in, unit);
        }
    }
    return kib / 1024.0;
}

double pss_mib(pid_t root) {
    double kib = 0;
    for (pid_t p : family(root)) {
        std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
        std::string key;
        double v;
        std::string unit;
        while (in >> key) {
            if (key == "Pss:") {
                in >> v >> unit;
                kib += v;
                break;
            }
            std::getline(in, unit);
        }
    }
    return kib / 1024.0;
}

// ---- idle cost ---------------------------------------------------------------------------------

struct ThreadCount {
    std::string name;
    long long switches = 0;
};

// Voluntary context switches of every live thread of the family, by "pid/tid".
std::map<std::string, ThreadCount> switches_now(pid_t root) {
    std::map<std::string, ThreadCount> out;
    for (pid_t p : family(root)) {
        std::error_code ec;
        fs::path tasks = "/proc/" + std::to_string(p) + "/task";
        std::string proc_name;
        {
            std::ifstream in("/proc/" + std::to_string(p) + "/comm");
            std::getline(in, proc_name);
        }
        for (auto it = fs::directory_iterator(tasks, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::ifstream in(it->path() / "status");
            std::string line, name;
            long long v = -1;
            while (std::getline(in, line)) {
                if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0) v = std::stoll(line.substr(24));
            }
            if (v >= 0) out[std::to_string(p) + "/" + it->path().filename().string()] = {proc_name + ":" + name, v};
        }
    }
    return out;
}

// User and system CPU seconds of each process of the family (its own threads, live or ended).
std::map<pid_t, double> cpu_by_process(pid_t root) {
    std::map<pid_t, double> out;
    for (pid_t p : family(root)) {
        double ticks = 0;
        std::ifstream in("/proc/" + std::to_string(p) + "/stat");
        std::string line;
        std::getline(in, line);
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stod(field);
        out[p] = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return out;
}

// Run time of each live thread of the family from its scheduler statistics (nanoseconds, by
// "pid/tid"; the clock ticks of /proc/<pid>/stat count in 10 ms steps, coarse against an idle
// process).
std::map<std::string, double> thread_run_ns(pid_t root) {
    std::map<std::string, double> out;
    for (pid_t p : family(root)) {
        std::error_code ec;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::ifstream in(it->path() / "schedstat");
            double run = 0;
            if (in >> run) out[std::to_string(p) + "/" + it->path().filename().string()] = run;
        }
    }
    return out;
}

// CPU seconds between two readings: threads that started meanwhile count from zero, threads that
// ended are missed (the idle agent starts and ends hardly any).
double thread_cpu_seconds(const std::map<std::string, double>& before, const std::map<std::string, double>& after) {
    double ns = 0;
    for (auto& [id, run] : after) {
        auto b = before.find(id);
        ns += run - (b == before.end() ? 0 : b->second);
    }
    return ns / 1e9;
}

double cpu_seconds(const std::map<pid_t, double>& by_process) {
    double s = 0;
    for (auto& [_, v] : by_process) s += v;
    return s;
}

std::string comm_of(pid_t p) {
    std::ifstream in("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct IdleFigures {
    double wakeups_per_s = 0, cpu_percent = 0, thread_cpu_percent = 0, pss = 0, uss = 0;
    std::vector<std::pair<long long, std::string>> top;  // busiest threads
    std::vector<std::pair<double, std::string>> processes;  // PSS MiB of each process
    std::vector<std::pair<double, std::string>> process_cpu;  // CPU % of each process
};

IdleFigures measure_idle(pid_t pid, std::chrono::seconds span) {
    auto before = switches_now(pid);
    const auto cpu_before = cpu_by_process(pid);
    const double cpu0 = cpu_seconds(cpu_before);
    const auto thread_run0 = thread_run_ns(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(span);
    auto after = switches_now(pid);
    const auto cpu_after = cpu_by_process(pid);
    const double cpu1 = cpu_seconds(cpu_after);
    const auto thread_run1 = thread_run_ns(pid);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    IdleFigures f;
    long long total = 0;
    std::map<std::string, long long> by_name;
    for (auto& [id, t] : after) {
        auto b = before.find(id);
        const long long d = t.switches - (b == before.end() ? 0 : b->second.switches);
        total += d;
        by_name[t.name] += d;
    }
    for (auto& [n, d] : by_name) f.top.push_back({d, n});
    std::sort(f.top.rbegin(), f.top.rend());
    if (f.top.size() > 6) f.top.resize(6);
    f.wakeups_per_s = static_cast<double>(total) / secs;
    f.cpu_percent = (cpu1 - cpu0) / secs * 100.0;
    f.thread_cpu_percent = thread_cpu_seconds(thread_run0, thread_run1) / secs * 100.0;
    for (auto& [p, c] : cpu_after) {
        auto b = cpu_before.find(p);
        f.process_cpu.push_back({(c - (b == cpu_before.end() ? 0 : b->second)) / secs * 100.0, comm_of(p)});
    }
    f.pss = pss_mib(pid);
    f.uss = private_mib(pid);
    for (pid_t p : family(pid)) {
        std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup"), comm("/proc/" + std::to_string(p) + "/comm");
        std::string name, key, unit;
        std::getline(comm, name);
        double v;
        while (in >> key) {
            if (key == "Pss:") {
                in >> v >> unit;
                f.processes.push_back({v / 1024.0, name});
                break;
            }
            std::getline(in, unit);
        }
    }
    return f;
}

// The agent's home: `n` servers with auto-connect, the first at `url`, the others at `others`
// (default: `url` too); no autostart migration.
void write_agent_home(const fs::path& tmp, const std::string& url, int n, const std::string& others = "") {
    nlohmann::json servers = nlohmann::json::array();
    for (int i = 1; i <= n; ++i)
        servers.push_back({{"id", "srv-" + std::to_string(i)}, {"name", "Lab " + std::to_string(i)},
                           {"url", i == 1 || others.empty() ? url : others},
                           {"auth_token", "idle-token"}, {"auto_connect", true}, {"enabled", true}});
    fs::create_directories(tmp / ".vorn");
    std::ofstream(tmp / ".vorn" / "config.json")
        << nlohmann::json({{"servers", servers}, {"kicad_library_paths", nlohmann::json::array()},
                           {"file_receive_directory", tmp.string()}}).dump(2);
    std::ofstream(tmp / ".vorn" / "autostart_version") << "11";
    fs::create_directories(tmp / ".config" / "autostart");
    std::ofstream(tmp / ".config" / "autostart" / "vorn-desktop.desktop") << "[Desktop Entry]\n";
}

int idle_main(const std::string& self, const fs::path& tmp, std::chrono::seconds span, int rounds,
              const std::string& only) {
    const fs::path out = tmp / "out.txt";
    // Two idle links to a peer that answers the agent's keepalive pings; no autostart migration.
    vorn::test::WsPeer peer;
    peer.answer_json_pings();
    write_agent_home(tmp, peer.url(), 2);

    const char* agent_bin = std::getenv("VORN_BENCH_AGENT");  // default: the agent of this build
    std::vector<std::pair<std::string, std::vector<std::string>>> cases = {{"agent", {agent_bin ? agent_bin : VORN_AGENT_BIN}}};
    if (const char* before = std::getenv("VORN_BENCH_AGENT_BEFORE")) cases.push_back({"agent (before)", {before}});
    cases.push_back({"empty web view", {self, "--child", "empty-webview"}});
    std::map<std::string, std::vector<IdleFigures>> figs;
    std::vector<std::string> loads;
    const auto settle = 12s;
    vorn::test::TrayPeer tray;
    for (int r = 0; r < rounds; ++r) {
        for (bool hidden : {true, false}) {
            if (only == (hidden ? "shown" : "hidden")) continue;
            for (auto& [label, argv] : cases) {
                const bool agent = label != "empty web view";
                const auto t0 = Clock::now();
                const std::size_t links_before = peer.connections();
                pid_t pid = start(argv, out);
                const std::string title = agent ? "Vorn Desktop" : "bench";
                vorn::test::XClient x;
                while (x.windows(title, pid).empty() && ms_since(t0) < 20000) std::this_thread::sleep_for(20ms);
                if (agent) {
                    while (peer.connections() < links_before + 2 && ms_since(t0) < 20000)
                        std::this_thread::sleep_for(20ms);
                }
                std::this_thread::sleep_for(2s);
                if (hidden)
                    for (auto w : x.windows(title, pid)) x.request_close(w);
                std::this_thread::sleep_for(settle);
                const std::string load0 = loadavg();
                std::fprintf(stderr, "measuring %s%s: pid %d\n", label.c_str(), hidden ? ", hidden" : ", shown", pid);
                figs[label + (hidden ? ", hidden" : ", shown")].push_back(measure_idle(pid, span));
                loads.push_back(load0 + " -> " + loadavg());
                stop(pid);
            }
        }
    }
    std::printf("idle cost over %lld s, %d rounds (medians); load average per case: %s .. %s\n",
                static_cast<long long>(span.count()), rounds, loads.front().c_str(), loads.back().c_str());
    std::printf("%-28s %12s %10s %14s %10s %10s\n", "case", "wake-ups/s", "CPU %", "CPU % (ns)", "PSS MiB", "USS MiB");
    auto med = [](const std::vector<IdleFigures>& v, double IdleFigures::*m) {
        std::vector<double> x;
        for (auto& f : v) x.push_back(f.*m);
        return median(x);
    };
    for (auto& [k, v] : figs)
        std::printf("%-28s %12.2f %10.3f %14.3f %10.1f %10.1f\n", k.c_str(), med(v, &IdleFigures::wakeups_per_s),
                    med(v, &IdleFigures::cpu_percent), med(v, &IdleFigures::thread_cpu_percent),
                    med(v, &IdleFigures::pss), med(v, &IdleFigures::uss));
    for (const char* state : {", hidden", ", shown"}) {
        if (!figs.count(std::string("empty web view") + state)) continue;
        const auto& ref = figs[std::string("empty web view") + state];
        for (auto& [label, argv] : cases) {
            if (label == "empty web view") continue;
            const auto& a = figs[label + state];
            std::printf("%s%s - empty web view: %+.2f wake-ups/s, %+.3f %% CPU, %+.1f MiB PSS, %+.1f MiB USS\n",
                        label.c_str(), state, med(a, &IdleFigures::wakeups_per_s) - med(ref, &IdleFigures::wakeups_per_s),
                        med(a, &IdleFigures::cpu_percent) - med(ref, &IdleFigures::cpu_percent),
                        med(a, &IdleFigures::pss) - med(ref, &IdleFigures::pss),
                        med(a, &IdleFigures::uss) - med(ref, &IdleFigures::uss));
        }
    }
    std::printf("busiest threads of the last round (voluntary switches over the span):\n");
    for (auto& [k, v] : figs) {
        std::printf("  %s:", k.c_str());
        for (auto& [n, name] : v.back().top) std::printf(" %s=%lld", name.c_str(), n);
        std::printf("\n    PSS MiB:");
        for (auto& [mib, name] : v.back().processes) std::printf(" %s=%.1f", name.c_str(), mib);
        std::printf("\n    CPU %%:");
        for (auto& [pc, name] : v.back().process_cpu) std::printf(" %s=%.3f", name.c_str(), pc);
        std::printf("\n");
    }
    std::printf("every load average: ");
    for (auto& l : loads) std::printf("[%s] ", l.c_str());
    std::printf("\n");
    return 0;
}

// The web process's cost per server: the agent shown with 2 and with `n` idle links, in
// interleaved rounds. Each run's first server then sends 600 messages of a type the agent does not
// handle, each an activity line of its own (pings would not do: the page gets only the latest ping
// line of each server in a batch), so the activity log is full (500 entries) in both cases and the
// difference is what the servers themselves cost.
int servers_main(const fs::path& tmp, int n, int rounds, bool retrying) {
    const fs::path out = tmp / "out.txt";
    const char* settle_env = std::getenv("VORN_BENCH_SETTLE");  // seconds after the pings, default 12
    const auto settle = std::chrono::seconds(settle_env ? std::atoi(settle_env) : 12);
    const char* agent_bin = std::getenv("VORN_BENCH_AGENT");  // default: the agent of this build
    std::vector<std::pair<std::string, std::string>> agents = {{"agent", agent_bin ? agent_bin : VORN_AGENT_BIN}};
    if (const char* before = std::getenv("VORN_BENCH_AGENT_BEFORE")) agents.push_back({"agent (before)", before});
    std::map<std::pair<std::string, int>, std::vector<double>> web, all, dirty;
    std::vector<std::string> loads;
    for (int r = 0; r < rounds; ++r) {
        for (auto& [label, bin] : agents) {
            for (int count : {2, n}) {
                vorn::test::WsPeer peer;
                peer.answer_json_pings();
                // Retrying: every server but the first points at a port nobody listens on (this
                // peer's, once it is gone), so they keep reconnecting and raising events.
                std::string closed;
                if (retrying) {
                    vorn::test::WsPeer gone;
                    closed = gone.url();
                }
                write_agent_home(tmp, peer.url(), count, closed);
                const auto t0 = Clock::now();
                pid_t pid = start({bin}, out);
                const std::size_t links = retrying ? 1 : static_cast<std::size_t>(count);
                if (!peer.wait_connections(links, 30s)) {
                    std::fprintf(stderr, "only %zu of %zu links came up\n", peer.connections(), links);
                    stop(pid);
                    return 1;
                }
                std::this_thread::sleep_for(2s);
                for (int i = 0; i < 600; ++i)
                    peer.send_text(0, nlohmann::json({{"type", "bench_fill"}, {"id", "fill-" + std::to_string(i)}}).dump());
                std::this_thread::sleep_for(settle);
                const std::string load0 = loadavg();
                // PSS moves with whatever else on the machine maps the same libraries; the
                // process's dirty private pages (its heaps) do not.
                double web_pss = 0, web_dirty = 0;
                for (pid_t p : family(pid)) {
                    if (comm_of(p).rfind("WebKitWebProces", 0) != 0) continue;  // the name as /proc cuts it
                    std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
                    std::string key, unit;
                    double v;
                    while (in >> key) {
                        if (key == "Pss:" || key == "Private_Dirty:") {
                            in >> v >> unit;
                            (key == "Pss:" ? web_pss : web_dirty) += v / 1024.0;
                            continue;
                        }
                        std::getline(in, unit);
                    }
                }
                web[{label, count}].push_back(web_pss);
                dirty[{label, count}].push_back(web_dirty);
                all[{label, count}].push_back(pss_mib(pid));
                loads.push_back(load0);
                std::fprintf(stderr, "%s, %d servers: web process %.1f MiB (private dirty %.1f MiB), all %.1f MiB (%.0f s)\n",
                             label.c_str(), count, web_pss, web_dirty, all[{label, count}].back(), ms_since(t0) / 1000);
                stop(pid);
            }
        }
    }
    std::printf("cost per server (%s), window shown, log full, %d rounds (medians)\n",
                retrying ? "all but the first retrying" : "idle links", rounds);
    for (auto& [label, bin] : agents) {
        const double per_web = (median(web[{label, n}]) - median(web[{label, 2}])) * 1024.0 / (n - 2);
        const double per_all = (median(all[{label, n}]) - median(all[{label, 2}])) * 1024.0 / (n - 2);
        std::printf("%s: web process: 2 servers %.1f MiB, %d servers %.1f MiB: %.0f KiB per server\n", label.c_str(),
                    median(web[{label, 2}]), n, median(web[{label, n}]), per_web);
        const double per_dirty = (median(dirty[{label, n}]) - median(dirty[{label, 2}])) * 1024.0 / (n - 2);
        std::printf("%s: web process, private dirty: 2 servers %.1f MiB, %d servers %.1f MiB: %.0f KiB per server\n",
                    label.c_str(), median(dirty[{label, 2}]), n, median(dirty[{label, n}]), per_dirty);
        std::printf("%s: all processes: 2 servers %.1f MiB, %d servers %.1f MiB: %.0f KiB per server\n", label.c_str(),
                    median(all[{label, 2}]), n, median(all[{label, n}]), per_all);
    }
    std::printf("every load average: ");
    for (auto& l : loads) std::printf("[%s] ", l.c_str());
    std::printf("\n");
    return 0;
}

double wait_line(const fs::path& out, const std::string& key, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        std::ifstream in(out);
        std::string k;
        double v;
        while (in >> k >> v)
            if (k == key) return v;
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    vorn::shell::set_engine_settings();  // as the agent does, before any thread
    if (argc >= 3 && std::string(argv[1]) == "--child") return child(argv[2]);
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "needs DISPLAY and a session bus\n");
        return 2;
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const fs::path tmp = fs::temp_directory_path() / ("vorn-app-bench-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    ::setenv("HOME", tmp.c_str(), 1);
    if (argc >= 2 && std::string(argv[1]) == "idle") {
        const int secs = argc >= 3 ? std::atoi(argv[2]) : 60;
        const int rounds = argc >= 4 ? std::atoi(argv[3]) : 3;
        const int rc = idle_main(self, tmp, std::chrono::seconds(secs), rounds, argc >= 5 ? argv[4] : "");
        fs::remove_all(tmp);
        return rc;
    }
    if (argc >= 2 && std::string(argv[1]) == "servers") {
        const int n = argc >= 3 ? std::atoi(argv[2]) : 102;
        const int rounds = argc >= 4 ? std::atoi(argv[3]) : 3;
        const bool retrying = argc >= 5 && std::string(argv[4]) == "retrying";
        const int rc = servers_main(tmp, std::max(n, 3), rounds, retrying);
        fs::remove_all(tmp);
        return rc;
    }
    const fs::path out = tmp / "out.txt";
    const int runs = 5;
    const auto settle = 6s;

    std::vector<double> to_tray, to_load, agent_hidden, agent_shown;
    std::map<std::string, std::vector<double>> ref_mem, ref_load;
    for (int i = 0; i < runs; ++i) {
        // The real agent: time to its tray on the bus, memory shown and hidden.
        for (bool hidden : {false, true}) {
            std::vector<std::string> a = {VORN_AGENT_BIN};
            auto t0 = Clock::now();
            pid_t pid = start(a, out);
            vorn::test::TrayPeer tray;
            while (!tray.find(pid) && ms_since(t0) < 20000) std::this_thread::sleep_for(2ms);
            if (!hidden) to_tray.push_back(ms_since(t0));
            if (hidden) {
                // Hide it the way the user does: the window's close button.
                vorn::test::XClient x;
                std::this_thread::sleep_for(1s);
                for (auto w : x.windows("Vorn Desktop", pid)) x.request_close(w);
            }
            std::this_thread::sleep_for(settle);
            (hidden ? agent_hidden : agent_shown).push_back(pss_mib(pid));
            stop(pid);
        }
        // The agent's web view alone, for the page's load time.
        {
            pid_t pid = start({self, "--child", "webshell"}, out);
            to_load.push_back(wait_line(out, "load_finished_ms", 20s));
            stop(pid);
        }
        for (std::string mode : {"plain-gtk", "empty-webview"}) {
            for (bool hidden : {false, true}) {
                std::vector<std::string> a = {self, "--child", mode};
                pid_t pid = start(a, out);
                if (mode == "empty-webview") {
                    const double load = wait_line(out, "load_finished_ms", 20s);
                    if (!hidden) ref_load[mode].push_back(load);
                }
                if (hidden) {
                    // Hidden as the agent is above: shown, then closed with the close button.
                    vorn::test::XClient x;
                    std::this_thread::sleep_for(1s);
                    for (auto w : x.windows("bench", pid)) x.request_close(w);
                }
                std::this_thread::sleep_for(settle);
                ref_mem[mode + (hidden ? " hidden" : " shown")].push_back(pss_mib(pid));
                stop(pid);
            }
        }
    }
    std::printf("runs: %d, memory read %lld s after start\n", runs, static_cast<long long>(settle.count()));
    std::printf("agent: start to tray on the bus      %8.1f ms\n", median(to_tray));
    std::printf("agent web view: start to load finished %6.1f ms   (empty web view: %.1f ms, ratio %.2f)\n",
                median(to_load), median(ref_load["empty-webview"]), median(to_load) / median(ref_load["empty-webview"]));
    std::printf("PSS agent, window shown              %8.1f MiB\n", median(agent_shown));
    std::printf("PSS agent, window hidden             %8.1f MiB\n", median(agent_hidden));
    for (auto& [k, v] : ref_mem) std::printf("PSS %-32s %8.1f MiB\n", k.c_str(), median(v));
    const double empty_hidden = median(ref_mem["empty-webview hidden"]);
    std::printf("agent hidden - empty web view hidden  %8.1f MiB (ratio %.2f)\n", median(agent_hidden) - empty_hidden,
                median(agent_hidden) / empty_hidden);
    std::printf("agent shown / empty web view shown    %8.2f\n", median(agent_shown) / median(ref_mem["empty-webview shown"]));
    std::printf("agent shown / plain GTK shown         %8.2f\n", median(agent_shown) / median(ref_mem["plain-gtk shown"]));
    fs::remove_all(tmp);
    return 0;
}
