// Shared pieces of the shell tests: a temporary HOME, a runtime thread, and waiting helpers.
#pragma once

#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app.hpp"
#include "support/settle_pools.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace vorn::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Sets environment variables for the life of the object (nullopt unsets) and restores them.
class EnvGuard {
public:
    void set(const std::string& name, std::optional<std::string> value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ~EnvGuard() {
        for (auto& [k, v] : saved_) {
            if (v) {
                ::setenv(k.c_str(), v->c_str(), 1);
            } else {
                ::unsetenv(k.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary HOME (USERPROFILE, LOCALAPPDATA and APPDATA unset) with a runtime thread.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::umask(022);  // bridge scripts only run from folders nobody else may write
        home_ = fs::temp_directory_path() / ("vorn-shell-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        env_.set("HOME", home_.string());
        for (const char* v : {"USERPROFILE", "LOCALAPPDATA", "APPDATA", "USERNAME", "VORN_DEV_TOKEN"}) env_.set(v, std::nullopt);
        core::set_timings(timings_);
        runtime_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        io_.stop();
        if (runtime_.joinable()) runtime_.join();
        settle_pools();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    template <class T>
    T on_runtime(core::Task<T> t) {
        std::promise<T> p;
        auto f = p.get_future();
        boost::asio::co_spawn(io_, std::move(t), [&p](std::exception_ptr e, auto... v) {
            if (e) p.set_exception(e);
            else p.set_value(std::move(v)...);
        });
        return f.get();
    }
    void on_runtime(core::Task<void> t) {
        std::promise<void> p;
        auto f = p.get_future();
        boost::asio::co_spawn(io_, std::move(t), [&p](std::exception_ptr e) {
            if (e) p.set_exception(e);
            else p.set_value();
        });
        f.get();
    }

    fs::path config_file() const { return home_ / ".vorn" / "config.json"; }

    boost::asio::io_context io_;
    core::Timings timings_;
    EnvGuard env_;
    fs::path home_;
    LogCapture logs_;
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
    std::thread runtime_;
};

}  // namespace vorn::test
