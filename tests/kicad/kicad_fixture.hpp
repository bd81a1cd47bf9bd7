// Shared set-up of the KiCad IPC tests: a temporary folder for the fake KiCad's socket, the
// environment pointing at it, scaled-down time-outs, and a clean client slot after each test.
#pragma once

#include "core/timings.hpp"
#include "kicad/kicad_ipc.hpp"
#include "peers/fake_kicad.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vorn::test {

using nlohmann::json;

inline std::filesystem::path make_temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-kicad-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

inline constexpr const char* board_file = "demo.kicad_pcb";

class KicadTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        socket_ = dir_ / "api.sock";
        env_.set("KICAD_API_SOCKET", "ipc://" + socket_.string());
        env_.unset("KICAD_API_TOKEN");
        core::Timings t;
        t.kicad_request_timeout = std::chrono::seconds(1);
        core::set_timings(t);
    }

    void TearDown() override {
        run_async(kicad_ipc::disconnect());
        fake_.reset();
        core::set_timings(core::Timings{});
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    FakeKicad& start_fake(const std::string& token = "fake-kicad-token") {
        fake_.reset();
        fake_ = std::make_unique<FakeKicad>(socket_, token);
        return *fake_;
    }

    // A fake with one board open.
    FakeKicad& start_board(const std::string& board = board_file) {
        auto& f = start_fake();
        f.open_board(board);
        return f;
    }

    void stop_fake() { fake_.reset(); }

    static json run(const std::string& command, const json& args = nullptr) {
        return run_async(kicad_ipc::handle_ipc_command(command, args));
    }

    static std::string connect_failure(const std::string& inner) {
        return "Failed to connect to KiCad IPC API: " + inner +
               ". Make sure KiCad pcbnew is running with a board open and the IPC API is enabled.";
    }

    std::string address() const { return "ipc://" + socket_.string(); }

    ScopedEnv env_;
    std::filesystem::path dir_;
    std::filesystem::path socket_;
    std::unique_ptr<FakeKicad> fake_;
};

// The record of a failed command, as a server's handler receives it.
inline json failed(const std::string& text) { return json{{"error", text}, {"success", false}}; }

}  // namespace vorn::test
