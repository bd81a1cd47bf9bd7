// A write half that records every frame instead of sending it; it can be told to fail or stall.
#pragma once

#include "core/state.hpp"
#include "core/ws_write_half.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace vorn::test {

struct RecordedFrame {
    bool binary = false;
    std::string text;                 // text frames
    std::vector<std::uint8_t> bytes;  // binary frames
    nlohmann::json json() const { return nlohmann::json::parse(text); }
};

class RecordingWriter : public core::WsWriteHalf {
public:
    core::Task<core::Status> write_text(std::string text, boost::asio::cancellation_slot) override {
        if (auto e = next_error()) co_return core::err(*e);
        std::lock_guard lk(m_);
        frames_.push_back({false, std::move(text), {}});
        co_return core::Status{};
    }
    core::Task<core::Status> write_binary(core::ByteView bytes) override {
        if (auto e = next_error()) co_return core::err(*e);
        std::lock_guard lk(m_);
        frames_.push_back({true, {}, {bytes.begin(), bytes.end()}});
        co_return core::Status{};
    }
    core::Task<core::Status> write_close() override {
        std::lock_guard lk(m_);
        ++closes_;
        co_return core::Status{};
    }
    void abandon(std::string reason) override {
        std::lock_guard lk(m_);
        abandoned_ = true;
        abandon_reason_ = std::move(reason);
    }

    // The frame numbered `index` (0-based, counting every write attempt) fails with `text`.
    void fail_at(std::size_t index, std::string text) {
        std::lock_guard lk(m_);
        fail_index_ = index;
        fail_text_ = std::move(text);
    }

    std::vector<RecordedFrame> frames() const {
        std::lock_guard lk(m_);
        return frames_;
    }
    std::vector<nlohmann::json> text_messages() const {
        std::vector<nlohmann::json> out;
        for (auto& f : frames())
            if (!f.binary) out.push_back(f.json());
        return out;
    }
    bool abandoned() const {
        std::lock_guard lk(m_);
        return abandoned_;
    }
    std::string abandon_reason() const {
        std::lock_guard lk(m_);
        return abandon_reason_;
    }
    int closes() const {
        std::lock_guard lk(m_);
        return closes_;
    }

    // A context whose slot holds this writer.
    static std::pair<core::WsContext, std::shared_ptr<RecordingWriter>> context(std::string server_name = "Test") {
        auto w = std::make_shared<RecordingWriter>();
        auto ctx = core::WsContext::detached("srv-1", std::move(server_name));
        ctx.write_half->attach_blocking(w);
        return {ctx, w};
    }

private:
    std::optional<std::string> next_error() {
        std::lock_guard lk(m_);
        std::size_t i = attempts_++;
        if (fail_index_ && *fail_index_ == i) return fail_text_;
        return std::nullopt;
    }

    mutable std::mutex m_;
    std::vector<RecordedFrame> frames_;
    std::size_t attempts_ = 0;
    std::optional<std::size_t> fail_index_;
    std::string fail_text_;
    int closes_ = 0;
    bool abandoned_ = false;
    std::string abandon_reason_;
};

}  // namespace vorn::test
