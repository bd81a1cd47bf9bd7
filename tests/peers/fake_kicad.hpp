// A stand-in for KiCad's IPC API server: an NNG rep socket on ipc://<path> that decodes every
// request, records it and answers from the handlers a test installs, checking tokens the way
// KiCad does.
#pragma once

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>
#include <nng/nng.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

struct FakeRequest {
    std::string raw;  // the request bytes as they arrived
    bool parsed = false;
    bool has_message = false;
    std::string type_url;
    std::string name;  // the full message name: what follows the last '/' of the type URL
    std::string token;
    std::string client_name;
    std::string value;  // the inner message's bytes

    template <class M>
    M decode() const {
        M m;
        m.ParseFromString(value);
        return m;
    }
};

struct FakeReply {
    std::optional<std::string> raw;  // sent unchanged instead of an envelope
    bool with_header = true;
    bool with_status = true;
    int status = 1;  // AS_OK
    std::string error_message;
    std::optional<google::protobuf::Any> message;
    std::chrono::milliseconds delay{0};
    bool silent = false;  // never answer

    static FakeReply ok(const google::protobuf::Message& m);
    static FakeReply ok_empty();  // google.protobuf.Empty, as KiCad answers most actions
    static FakeReply ok_without_payload();
    static FakeReply payload(std::string type_url, std::string value);
    static FakeReply error(int status, std::string text);
    static FakeReply bytes(std::string raw);
    static FakeReply no_answer();
    FakeReply& after(std::chrono::milliseconds d) {
        delay = d;
        return *this;
    }
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

class FakeKicad {
public:
    explicit FakeKicad(std::filesystem::path socket_path, std::string token = "fake-kicad-token");
    ~FakeKicad();
    FakeKicad(const FakeKicad&) = delete;
    FakeKicad& operator=(const FakeKicad&) = delete;

    std::string address() const { return "ipc://" + path_.string(); }
    const std::filesystem::path& path() const { return path_; }
    const std::string& token() const { return token_; }

    // Answers requests for `message_name` (e.g. "kiapi.common.commands.Ping"); replaces any
    // earlier handler. Requests without a handler get KiCad's AS_UNHANDLED reply.
    void on(const std::string& message_name, FakeHandler handler);
    void on(const std::string& message_name, FakeReply reply);
    void remove(const std::string& message_name);

    // Answers GetOpenDocuments with exactly one PCB document of that file name.
    void open_board(const std::string& board_filename);

    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> requests_named(const std::string& message_name) const;
    std::vector<std::string> names() const;
    void clear_requests();

    // Closes the socket (removing its file); the object then answers nothing.
    void stop();

    // Waits until `count` clients have connected in all; false when that takes longer than `limit`.
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const;

private:
    static void on_pipe(nng_pipe pipe, nng_pipe_ev event, void* self);
    void serve();
    FakeReply answer(const FakeRequest& request);
    std::string encode(const FakeReply& reply) const;

    std::filesystem::path path_;
    std::string token_;
    std::uint32_t socket_id_ = 0;
    bool open_ = false;
    mutable std::mutex m_;
    std::map<std::string, FakeHandler> handlers_;
    std::vector<FakeRequest> requests_;
    std::size_t connections_ = 0;
    mutable std::condition_variable connected_;
    std::thread thread_;
};

// Lower-case hex of bytes, and back.
std::string to_hex(const std::string& bytes);
std::string from_hex(const std::string& hex);

}  // namespace vorn::test
