// The client of KiCad's IPC API: finds KiCad's socket, dials it with an NNG req socket and carries
// one request at a time in KiCad's envelopes, adopting KiCad's token on the first good reply.
#pragma once

#include "core/runtime.hpp"
#include "kicad/ipc_error.hpp"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::kicad_ipc {

inline constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com/";

// "type.googleapis.com/" followed by the message's full protobuf name.
std::string type_url_of(const google::protobuf::Message& m);
std::string type_url_of_name(std::string_view full_name);

struct ConnectOptions {
    std::optional<std::string> address;  // resolved from the environment when absent
    std::optional<std::string> token;    // KICAD_API_TOKEN when absent
    std::string client_name;
    std::chrono::milliseconds request_timeout{10000};
};

// Where KiCad listens: the configured address, else KICAD_API_SOCKET, else the Flatpak socket
// when it exists, else the default under /tmp; "ipc://" is prefixed unless a scheme is given.
std::string resolve_address(const std::optional<std::string>& configured);

// True when the socket file and the folder holding it both belong to this process's user and no
// one else may write to that folder. The default folder sits in world-writable /tmp, where anyone
// could plant a socket of their own.
bool socket_path_trusted(const std::string& path);
bool socket_owner_trusted(unsigned file_uid, unsigned folder_uid, unsigned own_uid);

// The name of an ApiStatusCode value as KiCad spells it; AS_UNKNOWN for values it does not know.
std::string status_code_name(int code);

// Checks a reply payload against the expected message and decodes it into `out`.
IpcResult<void> unpack_payload(const std::optional<google::protobuf::Any>& payload, google::protobuf::Message& out);

class IpcClient {
public:
    ~IpcClient();
    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;

    static core::Task<IpcResult<std::unique_ptr<IpcClient>>> connect(ConnectOptions options);

    // Sends one command and returns the reply's payload (none when KiCad sent none).
    core::Task<IpcResult<std::optional<google::protobuf::Any>>> send(const google::protobuf::Message& command);

    // Sends one command and decodes the reply as `Reply`.
    template <class Reply>
    core::Task<IpcResult<Reply>> request(const google::protobuf::Message& command) {
        auto payload = co_await send(command);
        if (!payload) co_return payload.error();
        Reply out;
        if (auto st = unpack_payload(*payload, out); !st) co_return st.error();
        co_return out;
    }

    const std::string& address() const { return address_; }
    const std::string& token() const { return token_; }

    // The NNG socket, shared with the blocking calls that use it.
    struct Socket;

private:
    IpcClient(std::shared_ptr<Socket> socket, std::string address, std::string token, std::string client_name,
              std::chrono::milliseconds timeout);

    std::shared_ptr<Socket> socket_;
    std::string address_;
    std::string token_;
    std::string client_name_;
    std::chrono::milliseconds timeout_;
};

}  // namespace vorn::kicad_ipc
