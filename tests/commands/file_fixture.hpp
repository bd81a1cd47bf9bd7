// Shared set-up of the file-transfer and folder tests: a temporary HOME with a receive folder,
// the environment put back afterwards, and helpers to run a handler against a recording link.
#pragma once

#include "core/config.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"
#include "core/ws_message.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app.hpp"
#include "support/recording_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace vorn::test {

namespace fs = std::filesystem;

// Environment variables the file code reads; each test starts from a known set.
class EnvGuard {
public:
    EnvGuard() {
        for (const char* k : kKeys) {
            const char* v = std::getenv(k);
            saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
        }
    }
    ~EnvGuard() {
        for (auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }
    static void set(const char* k, const std::string& v) { ::setenv(k, v.c_str(), 1); }
    static void unset(const char* k) { ::unsetenv(k); }

private:
    static constexpr const char* kKeys[] = {"HOME",        "USERPROFILE",     "APPDATA",      "LOCALAPPDATA", "TEMP",
                                            "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOWNLOAD_DIR"};
    std::map<std::string, std::optional<std::string>> saved_;
};

inline void write_file(const fs::path& p, const std::string& content) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Sets a file's modification time exactly (seconds and nanoseconds), without following links.
inline void set_mtime(const fs::path& p, std::int64_t secs, long nanos = 0) {
    timespec ts[2];
    ts[0].tv_sec = secs;
    ts[0].tv_nsec = nanos;
    ts[1] = ts[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vorn-files-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        home_ = root_ / "home";
        recv_ = root_ / "recv";
        fs::create_directories(home_);
        EnvGuard::set("HOME", home_.string());
        for (const char* k : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
            EnvGuard::unset(k);
        core::AppConfig cfg;
        cfg.file_receive_directory = recv_.string();
        state_ = std::make_shared<core::AppState>(cfg);
        auto [ctx, writer] = RecordingWriter::context("Lab");
        ctx_ = ctx;
        writer_ = writer;
    }
    void TearDown() override {
        core::set_timings(core::Timings{});
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }

    // Runs a handler on the fixture's one io_context. A context per call would race with the
    // blocking pool's threads, which may still be inside their post to it when it goes away.
    template <class T>
    T run(core::Task<T> t) {
        return run_async(io_, std::move(t));
    }

    static core::WsMessage request(const std::string& type, nlohmann::json payload, const std::string& id = "req-1") {
        return core::WsMessage::with_id(type, id, std::move(payload));
    }

    // A new recording writer in the same slot, so the next handler's replies stand alone.
    void fresh_link() {
        writer_ = std::make_shared<RecordingWriter>();
        ctx_.write_half->attach_blocking(writer_);
    }

    // The payloads of the text messages the handler sent, in order.
    std::vector<nlohmann::json> replies() const {
        std::vector<nlohmann::json> out;
        for (auto& m : writer_->text_messages()) out.push_back(m);
        return out;
    }
    // The one reply's payload (fails the test when there is not exactly one).
    nlohmann::json only_reply() const {
        auto r = replies();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? nlohmann::json() : r.back()["payload"];
    }
    std::vector<std::string> activity() const {
        std::vector<std::string> out;
        for (auto& e : app_->events_named("activity-log")) out.push_back(e.payload["detail"]);
        return out;
    }

    EnvGuard env_;
    LogCapture logs_;
    boost::asio::io_context io_;
    fs::path root_, home_, recv_;
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
    core::AppStatePtr state_;
    core::WsContext ctx_;
    std::shared_ptr<RecordingWriter> writer_;
};

}  // namespace vorn::test
