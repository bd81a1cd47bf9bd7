// The bridge fixture with what the browser bridge needs: Debian's node and the npm/npx stand-ins
// on the test's PATH, the Node.js stand-in server laid out on the search path, and the record of
// the stand-in tools' runs.
#pragma once

#include "bridge_fixture.hpp"
#include "bridges/browser_bridge.hpp"

#include <cstdlib>

namespace vorn::test {

class BrowserFixture : public BridgeFixture {
protected:
    void SetUp() override {
        BridgeFixture::SetUp();
        node_ = real_tool("node");
        if (!fs::exists(node_)) GTEST_SKIP() << "needs Node.js (Debian's nodejs)";
        fs::create_symlink(node_, bin_ / "node");
        fs::create_symlink(fs::path(VORN_PEERS_DIR) / "fake-npm", bin_ / "npm");
        fs::create_symlink(fs::path(VORN_PEERS_DIR) / "fake-npx", bin_ / "npx");
        for (const char* name : {"FAKE_TOOL_LOG", "FAKE_NPM_EXIT", "FAKE_NPX_EXIT"}) {
            const char* v = std::getenv(name);
            saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("FAKE_TOOL_LOG", (dir_ / "tools.log").c_str(), 1);
        retime([](core::Timings& t) {
            t.browser_wrong_process_pause = 20ms;
            t.browser_prefetch_delay = 20ms;
        });
        // The logs go beside the running executable: this test binary.
        exe_dir_ = fs::read_symlink("/proc/self/exe").parent_path();
        for (const char* f : {"bridge-stdout.log", "bridge-stderr.log"}) fs::remove(exe_dir_ / f);
    }

    // The stand-in as HOME/vorn-puppeteer/server.js; returns the script path.
    fs::path install_browser_stand_in(const nlohmann::json& settings = nlohmann::json::object()) {
        fs::path script = home_ / "vorn-puppeteer" / "server.js";
        fs::create_directories(script.parent_path());
        fs::copy_file(fs::path(VORN_PEERS_DIR) / "fake_browser_bridge.js", script,
                      fs::copy_options::overwrite_existing);
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        configure(script, settings);
        return script;
    }
    // The packages and the browser already there, as after an earlier start.
    void prepare(const fs::path& script) {
        fs::create_directories(script.parent_path() / "node_modules");
        fs::create_directories(home_ / ".cache/puppeteer/chrome/linux-1");
    }

    // Each run of the npm/npx stand-ins: the tool, its working folder, then its arguments.
    std::vector<std::vector<std::string>> tool_runs() {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(dir_ / "tools.log");
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::stringstream s(line);
            std::string f;
            while (std::getline(s, f, '\t')) fields.push_back(f);
            out.push_back(fields);
        }
        return out;
    }

    static std::string slurp_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void start_browser(std::vector<fs::path> node_places = {}) {
        on_runtime(bridges::browser_bridge::start_browser_bridge(app_, state_, std::move(node_places)));
    }

    fs::path node_, exe_dir_;
};

}  // namespace vorn::test
