// The runtime harness for the shell tests, with a recording notify-send first on PATH and the test
// process as a child subreaper so the tests can prove that every process of a command tree is gone.
#pragma once

#include "commands/shell_gate.hpp"
#include "core/payloads.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"
#include "core/ws_message.hpp"
#include "support/recording_writer.hpp"
#include "support/runtime_harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ShellFixture : public RuntimeHarness {
protected:
    void SetUp() override {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        char tmpl[] = "/tmp/vorn-shell-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "bin");
        fs::create_symlink(fs::path(VORN_PEERS_DIR) / "fake-notify-send", dir_ / "bin" / "notify-send");
        const char* path = std::getenv("PATH");
        ::setenv("PATH", ((dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        ::setenv("FAKE_NOTIFY_LOG", (dir_ / "notify.log").c_str(), 1);

        timings_.shell_approval_wait = 10s;  // tests answer long before; time-out tests shorten it
        RuntimeHarness::SetUp();
    }

    void TearDown() override {
        // The approval notification runs on a thread of its own that logs once notify-send has
        // started; let it finish before the log capture and the folder go away.
        if (!app_->events_named("shell-approval-request").empty()) {
            eventually([&] {
                return !logs_.matching("Linux notification dispatched").empty() ||
                       !logs_.matching("Failed to dispatch notify-send").empty();
            }, 3s);
            eventually([&] { return !toasts().empty(); }, 3s);
            std::this_thread::sleep_for(20ms);
        }
        RuntimeHarness::TearDown();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static core::WsMessage shell_message(const std::string& id, const nlohmann::json& args,
                                         const std::string& command = "run") {
        return core::WsMessage::with_id("command", id, {{"app", "shell"}, {"command", command}, {"args", args}});
    }

    static core::Task<void> gate(core::AppHandlePtr app, core::AppStatePtr state, core::WsContext ctx,
                                 core::WsMessage msg) {
        auto payload = core::read_command_payload(msg.payload);
        EXPECT_TRUE(payload.ok());
        co_await commands::handle_shell_command(app, state, ctx, msg, *payload);
    }

    // Starts the gate for one shell message from `ctx`.
    std::future<void> start_gate(const core::WsContext& ctx, core::WsMessage msg) {
        return start(gate(app_, state_, ctx, std::move(msg)));
    }

    std::vector<std::string> pending_ids() {
        std::vector<std::string> ids;
        auto pending = state_->pending_shell_approvals.lock_blocking();
        for (auto& [id, tx] : *pending) ids.push_back(id);
        return ids;
    }
    bool wait_pending(const std::string& id) {
        return eventually([&] {
            auto ids = pending_ids();
            return std::find(ids.begin(), ids.end(), id) != ids.end();
        });
    }

    // The window has been asked about `id` (the gate registered it before asking).
    bool wait_asked(const std::string& id) {
        return eventually([&] {
            for (auto& e : app_->events_named("shell-approval-request"))
                if (e.payload["id"] == id) return true;
            return false;
        });
    }

    std::vector<core::RunningShell> running() {
        std::vector<core::RunningShell> out;
        auto reg = state_->running_shell_processes.lock_blocking();
        for (auto& [run, shell] : *reg) out.push_back(shell);
        return out;
    }

    static std::vector<nlohmann::json> payloads(const RecordingWriter& w, const std::string& type) {
        std::vector<nlohmann::json> out;
        for (auto& m : w.text_messages())
            if (m["type"] == type) out.push_back(m["payload"]);
        return out;
    }
    bool wait_result(const RecordingWriter& w, std::size_t n = 1) {
        return eventually([&] { return payloads(w, "command_result").size() >= n; });
    }

    // Each notification the fake notify-send recorded, as its argument vector.
    std::vector<std::vector<std::string>> toasts() const {
        std::ifstream in(dir_ / "notify.log");
        std::stringstream ss;
        ss << in.rdbuf();
        std::string all = ss.str();
        std::vector<std::vector<std::string>> out;
        std::size_t pos = 0;
        while (pos < all.size()) {
            auto end = all.find("\n\n", pos);
            if (end == std::string::npos) break;  // still being written
            std::string rec = all.substr(pos, end - pos);
            std::vector<std::string> args;
            std::istringstream lines(rec);
            for (std::string line; std::getline(lines, line);) args.push_back(line);
            out.push_back(args);
            pos = end + 2;
        }
        return out;
    }

    // The process has ended and been reaped (grandchildren come to this process as the subreaper).
    static bool gone(pid_t pid) {
        int st;
        if (::waitpid(pid, &st, WNOHANG) == pid) return true;
        return ::kill(pid, 0) == -1 && errno == ESRCH;
    }
    bool eventually_gone(pid_t pid) {
        return eventually([&] { return gone(pid); });
    }
    pid_t read_pid(const std::string& name) {
        pid_t pid = 0;
        eventually([&] {
            std::ifstream in(dir_ / name);
            return static_cast<bool>(in >> pid) && pid > 0;
        });
        return pid;
    }

    fs::path dir_;
};

}  // namespace vorn::test
