// A loopback HTTPS update host signed by a throw-away CA that OpenSSL is pointed at, a recording
// window, scaled time-outs and a temporary folder.
#pragma once

#include "core/timings.hpp"
#include "peers/ws_peer.hpp"
#include "support/async_test.hpp"
#include "support/recording_app.hpp"
#include "updater/https_peer.hpp"
#include "updater/status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>
#include <string>

namespace vorn::test {

inline const std::string kManifestPath = "/static/apps/vorn-desktop/version.json";

// SHA-256 of "installer bytes".
inline const std::string kInstallerBytes = "installer bytes";
inline const std::string kInstallerSha = "e34210a6de4f653edf588301431c3d69a633638cbf587345cc50a7fed9f38f4c";

// Result types have no empty state, which co_spawn needs of a task's value.
template <class T>
core::Task<std::optional<T>> wrapped(core::Task<T> t) {
    co_return co_await std::move(t);
}

template <class T>
T run_result(core::Task<T> t) {
    return *run_async(wrapped(std::move(t)));
}

// Puts the named environment variables back as they were.
class EnvRestore {
public:
    explicit EnvRestore(std::initializer_list<const char*> names) {
        for (auto* n : names) {
            const char* v = std::getenv(n);
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~EnvRestore() {
        for (auto& [n, v] : saved_) {
            if (v) {
                ::setenv(n.c_str(), v->c_str(), 1);
            } else {
                ::unsetenv(n.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class UpdaterTest : public ::testing::Test {
protected:
    EnvRestore env{"TMPDIR", "SSL_CERT_FILE", "HOME", "USERPROFILE", "PROBE_HOST", "PROBE_DIR"};

    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "updater-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir = templ;
        ca = std::make_unique<TestCa>(dir / "ca");
        ::setenv("SSL_CERT_FILE", ca->ca_cert.c_str(), 1);
        tmp = dir / "tmp";
        std::filesystem::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        peer = std::make_unique<HttpsPeer>(ca->server_cert, ca->server_key);
        core::set_timings(core::Timings{});
        give_up_late();
    }
    // Generous: a TLS handshake on a loaded machine under the sanitizers takes seconds.
    void give_up_late() { set_limits(std::chrono::seconds(15)); }
    // For the cases that wait out a silent host.
    void give_up_soon() { set_limits(std::chrono::milliseconds(1500)); }
    void set_limits(std::chrono::milliseconds limit) {
        core::Timings t = core::timings();
        t.update_check_limit = limit;
        t.update_download_limit = limit;
        core::set_timings(t);
    }
    void TearDown() override {
        peer.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string manifest_url() const { return peer->url(kManifestPath); }

    // A version-1 manifest offering `version` with a linux installer served by the peer.
    nlohmann::ordered_json manifest(const std::string& version = "9.0.0") const {
        nlohmann::ordered_json m;
        m["manifest_version"] = 1;
        m["version"] = version;
        m["minimum_required"] = "1.0.0";
        m["linux"] = {{"installer_url", peer->url("/installer")}, {"installer_sha256", kInstallerSha}};
        return m;
    }
    void serve_manifest(const nlohmann::ordered_json& m) { peer->route(kManifestPath, {200, m.dump()}); }

    std::filesystem::path dir, tmp;
    std::unique_ptr<TestCa> ca;
    std::unique_ptr<HttpsPeer> peer;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    updater::SharedStatusPtr status = updater::make_status("1.7.1");
};

}  // namespace vorn::test
