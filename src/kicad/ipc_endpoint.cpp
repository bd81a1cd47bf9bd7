#include "kicad/ipc_endpoint.hpp"
#include "kicad/protobuf_log.hpp"

#include "core/env.hpp"

#include "kiapi/common/envelope.pb.h"

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace vorn::kicad_ipc {

namespace {

constexpr std::string_view kDefaultSocket = "/tmp/kicad/api.sock";
constexpr std::string_view kFlatpakSocket = "/.var/app/org.kicad.KiCad/cache/tmp/kicad/api.sock";

bool path_exists_no_follow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string type_url_of_name(std::string_view full_name) {
    std::string out(kTypeUrlPrefix);
    out += full_name;
    return out;
}

std::string type_url_of(const google::protobuf::Message& m) { return type_url_of_name(m.GetDescriptor()->full_name()); }

std::string resolve_address(const std::optional<std::string>& configured) {
    std::string raw;
    if (configured) {
        raw = *configured;
    } else if (auto env = core::env_utf8("KICAD_API_SOCKET"); env && !env->empty()) {
        raw = *env;
    } else if (auto home = core::env_utf8("HOME"); home && path_exists_no_follow(*home + std::string(kFlatpakSocket))) {
        raw = *home + std::string(kFlatpakSocket);
    } else {
        raw = std::string(kDefaultSocket);
    }
    if (raw.find("://") != std::string::npos) return raw;
    return "ipc://" + raw;
}

bool socket_owner_trusted(unsigned file_uid, unsigned folder_uid, unsigned own_uid) {
    return file_uid == own_uid && folder_uid == own_uid;
}

bool socket_path_trusted(const std::string& path) {
    namespace fs = std::filesystem;
    // The file the dial reaches, and the folder that really holds it, links resolved.
    std::error_code ec;
    const auto real = fs::canonical(path, ec);
    if (ec) return false;
    auto folder = real.parent_path();
    struct stat file_st {};
    struct stat folder_st {};
    if (::stat(real.c_str(), &file_st) != 0) return false;
    if (::stat(folder.c_str(), &folder_st) != 0) return false;
    // In a folder others may write to, the socket can be swapped for theirs after this check.
    if (folder_st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    return socket_owner_trusted(file_st.st_uid, folder_st.st_uid, ::geteuid());
}

std::string status_code_name(int code) {
    switch (code) {
        case kiapi::common::AS_OK: return "AS_OK";
        case kiapi::common::AS_TIMEOUT: return "AS_TIMEOUT";
        case kiapi::common::AS_BAD_REQUEST: return "AS_BAD_REQUEST";
        case kiapi::common::AS_NOT_READY: return "AS_NOT_READY";
        case kiapi::common::AS_UNHANDLED: return "AS_UNHANDLED";
        case kiapi::common::AS_TOKEN_MISMATCH: return "AS_TOKEN_MISMATCH";
        case kiapi::common::AS_BUSY: return "AS_BUSY";
        case kiapi::common::AS_UNIMPLEMENTED: return "AS_UNIMPLEMENTED";
        default: return "AS_UNKNOWN";
    }
}

IpcResult<void> unpack_payload(const std::optional<google::protobuf::Any>& payload, google::protobuf::Message& out) {
    const std::string expected = type_url_of(out);
    if (!payload) return IpcError::missing_payload(expected);
    if (payload->type_url() != expected) return IpcError::unexpected_payload(expected, payload->type_url());
    if (!out.ParseFromString(payload->value()))
        return IpcError::decode_failed("failed to decode " + out.GetDescriptor()->full_name());
    return {};
}

// ---- transport -------------------------------------------------------------------------------

struct IpcClient::Socket {
    nng_socket sock = NNG_SOCKET_INITIALIZER;
    bool open = false;
    ~Socket() {
        if (open) nng_close(sock);
    }
};

namespace {

enum class Stage { done, send, receive };

struct Exchange {
    Stage stage = Stage::done;
    int rv = 0;
    std::string reply;
};

// The blocking NNG calls. g++ 12 destroys a lambda or aggregate temporary of a co_await
// expression twice, so these are always handed over from named variables.
enum class Reach { dialled, missing, foreign, failed };

struct DialOutcome {
    std::string address;
    Reach reach = Reach::failed;
    int rv = 0;
};

// Finds the socket, checks it and dials it: all of it touches the file system or the network.
struct DialJob {
    std::shared_ptr<IpcClient::Socket> socket;
    std::optional<std::string> configured;
    nng_duration timeout_ms;

    DialOutcome operator()() const {
        DialOutcome out;
        out.address = resolve_address(configured);
        constexpr std::string_view kIpcScheme = "ipc://";
        if (out.address.starts_with(kIpcScheme)) {
            const std::string path = out.address.substr(kIpcScheme.size());
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) {  // a dangling link leads to no socket either
                out.reach = Reach::missing;
                return out;
            }
            if (!socket_path_trusted(path)) {
                out.reach = Reach::foreign;
                return out;
            }
        }
        out.rv = dial(out.address);
        out.reach = out.rv == 0 ? Reach::dialled : Reach::failed;
        return out;
    }

    int dial(const std::string& address) const {
        if (int rv = nng_req0_open(&socket->sock); rv != 0) return rv;
        socket->open = true;
        if (int rv = nng_socket_set_ms(socket->sock, NNG_OPT_SENDTIMEO, timeout_ms); rv != 0) return rv;
        if (int rv = nng_socket_set_ms(socket->sock, NNG_OPT_RECVTIMEO, timeout_ms); rv != 0) return rv;
        // KiCad's commands are not all idempotent (moves, deletions): a slow reply must not make
        // the request go out a second time.
        if (int rv = nng_socket_set_ms(socket->sock, NNG_OPT_REQ_RESENDTIME, NNG_DURATION_INFINITE); rv != 0)
            return rv;
        return nng_dial(socket->sock, address.c_str(), nullptr, 0);
    }
};

struct ExchangeJob {
    std::shared_ptr<IpcClient::Socket> socket;
    std::string request;

    Exchange operator()() const {
        Exchange out;
        if (int rv = nng_send(socket->sock, const_cast<char*>(request.data()), request.size(), 0); rv != 0) {
            out.stage = Stage::send;
            out.rv = rv;
            return out;
        }
        char* buf = nullptr;
        std::size_t size = 0;
        if (int rv = nng_recv(socket->sock, &buf, &size, NNG_FLAG_ALLOC); rv != 0) {
            out.stage = Stage::receive;
            out.rv = rv;
            return out;
        }
        out.reply.assign(buf, size);
        nng_free(buf, size);
        return out;
    }
};

}  // namespace

IpcClient::IpcClient(std::shared_ptr<Socket> socket, std::string address, std::string token, std::string client_name,
                     std::chrono::milliseconds timeout)
    : socket_(std::move(socket)),
      address_(std::move(address)),
      token_(std::move(token)),
      client_name_(std::move(client_name)),
      timeout_(timeout) {}

IpcClient::~IpcClient() = default;

core::Task<IpcResult<std::unique_ptr<IpcClient>>> IpcClient::connect(ConnectOptions options) {
    install_protobuf_log_handler();
    auto socket = std::make_shared<Socket>();
    DialJob dial{socket, options.address, static_cast<nng_duration>(options.request_timeout.count())};
    auto outcome = co_await core::run_peer_wait(std::move(dial));
    switch (outcome.reach) {
        case Reach::dialled: break;
        case Reach::missing: co_return IpcError::socket_unavailable(outcome.address);
        case Reach::foreign:
            spdlog::warn("[KiCad IPC] Not connecting to {}: the socket or its folder belongs to another user",
                         outcome.address);
            co_return IpcError::socket_unavailable(outcome.address);
        case Reach::failed: co_return IpcError::connection_failed(outcome.address, nng_strerror(outcome.rv));
    }

    std::string token;
    if (options.token) {
        token = *options.token;
    } else if (auto env = core::env_utf8("KICAD_API_TOKEN")) {
        token = *env;
    }
    co_return std::unique_ptr<IpcClient>(new IpcClient(std::move(socket), std::move(outcome.address), std::move(token),
                                                       std::move(options.client_name), options.request_timeout));
}

core::Task<IpcResult<std::optional<google::protobuf::Any>>> IpcClient::send(const google::protobuf::Message& command) {
    kiapi::common::ApiRequest request;
    request.mutable_header()->set_kicad_token(token_);
    request.mutable_header()->set_client_name(client_name_);
    request.mutable_message()->PackFrom(command);
    std::string bytes = request.SerializeAsString();
    const bool sent_without_token = token_.empty();

    ExchangeJob exchange{socket_, std::move(bytes)};
    auto ex = co_await core::run_peer_wait(std::move(exchange));

    if (ex.stage != Stage::done) {
        if (ex.rv == NNG_ETIMEDOUT) co_return IpcError::timed_out(timeout_);
        if (ex.rv == NNG_ECLOSED) co_return IpcError::transport_gone();
        if (ex.stage == Stage::send) co_return IpcError::send_failed(nng_strerror(ex.rv));
        co_return IpcError::receive_failed(nng_strerror(ex.rv));
    }

    protobuf_log_new_reply();
    kiapi::common::ApiResponse response;
    if (!response.ParseFromString(ex.reply))
        co_return IpcError::decode_failed("failed to decode " + response.GetDescriptor()->full_name());
    if (response.has_status() && response.status().status() != kiapi::common::AS_OK)
        co_return IpcError::api_status(status_code_name(response.status().status()), response.status().error_message());
    if (sent_without_token && response.has_header() && !response.header().kicad_token().empty())
        token_ = response.header().kicad_token();
    if (!response.has_message()) co_return std::optional<google::protobuf::Any>{};
    co_return std::optional<google::protobuf::Any>(std::move(*response.mutable_message()));
}

}  // namespace vorn::kicad_ipc
