// The desktop tests' surroundings: a temporary folder with stand-in tools first on PATH (each one
// records its arguments and environment, then runs a script the test gives it), a temporary HOME,
// a recording window, captured logs and scaled timings.
#pragma once

#include "core/state.hpp"
#include "core/timings.hpp"
#include "core/ws_message.hpp"
#include "desktop/desktop_commands.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app.hpp"
#include "support/recording_writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// One command_result as the server reads it.
struct DesktopReply {
    bool success = false;
    std::string output;
    std::string error;
    std::string raw;  // the whole frame
    json output_json() const { return json::parse(output); }
};

class DesktopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vorn-desktop-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        bin_ = dir_ / "bin";
        rec_ = dir_ / "rec";
        home_ = dir_ / "home";
        for (auto& d : {bin_, rec_, home_, dir_ / "sys", dir_ / "tmp"}) fs::create_directories(d);
        // Only the stand-ins and the few system programs they use are on PATH, so a browser or a
        // tool installed on this machine never answers in their place.
        for (const char* p : {"sh", "env", "cat", "sleep", "which", "printf", "head", "rm", "mkdir", "chmod"}) {
            for (const char* d : {"/usr/bin/", "/bin/"}) {
                fs::path src = fs::path(d) / p;
                if (fs::exists(src) && !fs::exists(dir_ / "sys" / p)) fs::create_symlink(src, dir_ / "sys" / p);
            }
        }
        saved_cwd_ = fs::current_path();
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin_.string() + ":" + (dir_ / "sys").string()).c_str(), 1);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
        ::setenv("VORN_TEST_MARK", "agent-env", 1);
        ::unsetenv("LOCALAPPDATA");
        // Window ids are checked against the X server when there is one; the stand-in tools
        // answer for windows that no server holds.
        saved_display_ = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        ::unsetenv("DISPLAY");
        timings_.desktop_tool_limit = 3s;
        core::set_timings(timings_);
    }

    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        if (!saved_display_.empty()) ::setenv("DISPLAY", saved_display_.c_str(), 1);
        std::error_code ec;
        fs::current_path(saved_cwd_, ec);
        fs::remove_all(dir_, ec);
    }

    // A stand-in for `name`: writes its environment to rec/<name>.env, appends its arguments to
    // rec/<name>.argv (a count line, then one argument a line) and a line to rec/<name>.done once
    // both are written, then runs `script`.
    void tool(const std::string& name, const std::string& script = "exit 0") {
        const fs::path p = bin_ / name;
        std::ofstream f(p);
        f << "#!/bin/sh\n"
          << "rec='" << rec_.string() << "'\n"
          << "env > \"$rec/" << name << ".env\"\n"
          << "printf '%s\\n' \"$#\" \"$@\" >> \"$rec/" << name << ".argv\"\n"
          << "echo >> \"$rec/" << name << ".done\"\n"
          << script << "\n";
        f.close();
        ::chmod(p.c_str(), 0755);
    }

    // Drops what a stand-in has recorded so far.
    void forget(const std::string& name) const {
        for (const char* ext : {".argv", ".env", ".done"}) fs::remove(rec_ / (name + ext));
    }

    // Every recorded call of a stand-in, in order, each its argument list.
    std::vector<std::vector<std::string>> calls(const std::string& name) const {
        std::vector<std::vector<std::string>> out;
        std::ifstream f(rec_ / (name + ".argv"));
        std::string line;
        while (std::getline(f, line)) {
            std::size_t n = std::stoul(line);
            std::vector<std::string> args;
            for (std::size_t i = 0; i < n && std::getline(f, line); ++i) args.push_back(line);
            out.push_back(std::move(args));
        }
        return out;
    }

    std::string recorded_env(const std::string& name) const {
        std::ifstream f(rec_ / (name + ".env"));
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // Waits for a stand-in started in the background to have recorded `n` calls.
    bool wait_calls(const std::string& name, std::size_t n, std::chrono::milliseconds limit = 60s) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::ifstream done(rec_ / (name + ".done"));
            std::size_t lines = 0;
            for (std::string l; std::getline(done, l);) ++lines;
            if (lines >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    void write_file(const fs::path& p, const std::string& content) const {
        fs::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::binary);
        f << content;
    }

    // Runs one desktop command to its end and returns the one reply it sent; what the command
    // left running after its reply (an opener it does not await) is run to its end too.
    DesktopReply run(const std::string& command, const json& args = nullptr) {
        auto [ctx, writer] = RecordingWriter::context("Lab");
        core::WsMessage msg = core::WsMessage::with_id("command", "req-1", json::object());
        boost::asio::io_context io;
        run_async(io, desktop::handle_desktop_command(app_, ctx, msg, command, args));
        io.restart();
        io.run_for(std::chrono::seconds(60));
        auto frames = writer->frames();
        EXPECT_EQ(frames.size(), 1u) << command;
        DesktopReply r;
        if (frames.empty()) return r;
        r.raw = frames[0].text;
        auto j = json::parse(r.raw);
        EXPECT_EQ(j["type"], "command_result");
        EXPECT_EQ(j["id"], "req-1");
        r.success = j["payload"]["success"].get<bool>();
        r.output = j["payload"]["output"].get<std::string>();
        r.error = j["payload"]["error"].get<std::string>();
        return r;
    }

    std::vector<json> activity() const {
        std::vector<json> out;
        for (auto& e : app_->events_named("activity-log")) out.push_back(e.payload);
        return out;
    }

    fs::path dir_, bin_, rec_, home_, saved_cwd_;
    std::string saved_path_, saved_display_;
    core::Timings timings_;
    LogCapture logs_;
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
};

}  // namespace vorn::test
