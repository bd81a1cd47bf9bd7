#include "peers/fake_kicad.hpp"

#include "kiapi/common/envelope.pb.h"
#include "kiapi/common/commands/editor_commands.pb.h"

#include <google/protobuf/empty.pb.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>

#include <stdexcept>

namespace vorn::test {

namespace {

nng_socket as_socket(std::uint32_t id) {
    nng_socket s = NNG_SOCKET_INITIALIZER;
    s.id = id;
    return s;
}

}  // namespace

FakeReply FakeReply::ok(const google::protobuf::Message& m) {
    FakeReply r;
    r.message.emplace();
    r.message->PackFrom(m);
    return r;
}

FakeReply FakeReply::ok_empty() { return ok(google::protobuf::Empty{}); }

FakeReply FakeReply::ok_without_payload() { return FakeReply{}; }

FakeReply FakeReply::payload(std::string type_url, std::string value) {
    FakeReply r;
    r.message.emplace();
    r.message->set_type_url(std::move(type_url));
    r.message->set_value(std::move(value));
    return r;
}

FakeReply FakeReply::error(int status, std::string text) {
    FakeReply r;
    r.status = status;
    r.error_message = std::move(text);
    return r;
}

FakeReply FakeReply::bytes(std::string raw) {
    FakeReply r;
    r.raw = std::move(raw);
    return r;
}

FakeReply FakeReply::no_answer() {
    FakeReply r;
    r.silent = true;
    return r;
}

FakeKicad::FakeKicad(std::filesystem::path socket_path, std::string token)
    : path_(std::move(socket_path)), token_(std::move(token)) {
    nng_socket s = NNG_SOCKET_INITIALIZER;
    if (int rv = nng_rep0_open(&s); rv != 0) throw std::runtime_error(nng_strerror(rv));
    socket_id_ = s.id;
    open_ = true;
    nng_pipe_notify(s, NNG_PIPE_EV_ADD_POST, &FakeKicad::on_pipe, this);
    if (int rv = nng_listen(s, address().c_str(), nullptr, 0); rv != 0) {
        nng_close(s);
        open_ = false;
        throw std::runtime_error(std::string("fake KiCad cannot listen: ") + nng_strerror(rv));
    }
    on("kiapi.common.commands.Ping", FakeReply::ok_empty());
    thread_ = std::thread([this] { serve(); });
}

FakeKicad::~FakeKicad() { stop(); }

void FakeKicad::stop() {
    if (open_) {
        open_ = false;
        nng_close(as_socket(socket_id_));  // wakes the receive in serve()
    }
    if (thread_.joinable()) thread_.join();
}

void FakeKicad::on_pipe(nng_pipe, nng_pipe_ev, void* self) {
    auto* fake = static_cast<FakeKicad*>(self);
    {
        std::lock_guard lk(fake->m_);
        ++fake->connections_;
    }
    fake->connected_.notify_all();
}

bool FakeKicad::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lk(m_);
    return connected_.wait_for(lk, limit, [&] { return connections_ >= count; });
}

void FakeKicad::on(const std::string& message_name, FakeHandler handler) {
    std::lock_guard lk(m_);
    handlers_[message_name] = std::move(handler);
}

void FakeKicad::on(const std::string& message_name, FakeReply reply) {
    on(message_name, [reply](const FakeRequest&) { return reply; });
}

void FakeKicad::remove(const std::string& message_name) {
    std::lock_guard lk(m_);
    handlers_.erase(message_name);
}

void FakeKicad::open_board(const std::string& board_filename) {
    kiapi::common::commands::GetOpenDocumentsResponse docs;
    auto* d = docs.add_documents();
    d->set_type(kiapi::common::types::DOCTYPE_PCB);
    d->set_board_filename(board_filename);
    on("kiapi.common.commands.GetOpenDocuments", FakeReply::ok(docs));
}

std::vector<FakeRequest> FakeKicad::requests() const {
    std::lock_guard lk(m_);
    return requests_;
}

std::vector<FakeRequest> FakeKicad::requests_named(const std::string& message_name) const {
    std::vector<FakeRequest> out;
    for (auto& r : requests())
        if (r.name == message_name) out.push_back(r);
    return out;
}

std::vector<std::string> FakeKicad::names() const {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(r.name);
    return out;
}

void FakeKicad::clear_requests() {
    std::lock_guard lk(m_);
    requests_.clear();
}

FakeReply FakeKicad::answer(const FakeRequest& request) {
    if (!request.parsed) return FakeReply::error(kiapi::common::AS_BAD_REQUEST, "request could not be parsed");
    if (!request.token.empty() && request.token != token_)
        return FakeReply::error(kiapi::common::AS_TOKEN_MISMATCH,
                                "the provided kicad_token did not match this KiCad instance's token");
    if (!request.has_message) return FakeReply::error(kiapi::common::AS_BAD_REQUEST, "request has no inner message");
    FakeHandler handler;
    {
        std::lock_guard lk(m_);
        if (auto it = handlers_.find(request.name); it != handlers_.end()) handler = it->second;
    }
    if (!handler)
        return FakeReply::error(kiapi::common::AS_UNHANDLED, "no handler available for request of type " + request.name);
    return handler(request);
}

std::string FakeKicad::encode(const FakeReply& reply) const {
    if (reply.raw) return *reply.raw;
    kiapi::common::ApiResponse response;
    if (reply.with_header) response.mutable_header()->set_kicad_token(token_);
    if (reply.with_status) {
        response.mutable_status()->set_status(static_cast<kiapi::common::ApiStatusCode>(reply.status));
        response.mutable_status()->set_error_message(reply.error_message);
    }
    if (reply.message) *response.mutable_message() = *reply.message;
    return response.SerializeAsString();
}

void FakeKicad::serve() {
    const nng_socket s = as_socket(socket_id_);
    for (;;) {
        char* buf = nullptr;
        std::size_t size = 0;
        if (nng_recv(s, &buf, &size, NNG_FLAG_ALLOC) != 0) return;  // closed
        FakeRequest request;
        request.raw.assign(buf, size);
        nng_free(buf, size);

        kiapi::common::ApiRequest envelope;
        request.parsed = envelope.ParseFromString(request.raw);
        if (request.parsed) {
            request.token = envelope.header().kicad_token();
            request.client_name = envelope.header().client_name();
            request.has_message = envelope.has_message();
            request.type_url = envelope.message().type_url();
            request.name = request.type_url.substr(request.type_url.rfind('/') + 1);
            request.value = envelope.message().value();
        }
        {
            std::lock_guard lk(m_);
            requests_.push_back(request);
        }
        FakeReply reply = answer(request);
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        if (reply.silent) continue;
        std::string bytes = encode(reply);
        if (nng_send(s, bytes.data(), bytes.size(), 0) != 0) return;
    }
}

std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace vorn::test
