// What can go wrong talking to KiCad's IPC API, as values, and the texts servers see for it.
#pragma once

#include "core/result.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::kicad_ipc {

enum class ErrorKind {
    socket_unavailable,
    connection_failed,
    timeout,
    api_status,
    no_open_board,
    several_boards,
    send_failed,
    receive_failed,
    transport_gone,
    item_status,
    invalid_response,
    missing_payload,
    unexpected_payload,
    decode_failed,
};

struct IpcError {
    ErrorKind kind = ErrorKind::invalid_response;
    std::string address;                  // socket_unavailable, connection_failed
    std::string detail;                   // reason, status code name, status name, detail, expected type
    std::string message;                  // api_status: KiCad's text; unexpected_payload: the type received
    std::chrono::milliseconds timeout{};  // timeout
    std::vector<std::string> boards;      // several_boards

    static IpcError socket_unavailable(std::string address);
    static IpcError connection_failed(std::string address, std::string reason);
    static IpcError timed_out(std::chrono::milliseconds timeout);
    static IpcError api_status(std::string code_name, std::string message);
    static IpcError no_open_board();
    static IpcError several_boards(std::vector<std::string> names);
    static IpcError send_failed(std::string reason);
    static IpcError receive_failed(std::string reason);
    static IpcError transport_gone();
    static IpcError item_status(std::string status_name);
    static IpcError invalid_response(std::string detail);
    static IpcError missing_payload(std::string expected);
    static IpcError unexpected_payload(std::string expected, std::string got);
    static IpcError decode_failed(std::string detail);

    bool is_api_status(std::string_view code_name) const {
        return kind == ErrorKind::api_status && detail == code_name;
    }

    // The client's own description of the error.
    std::string text() const;
};

// The text a server sees for a client error.
std::string format_error(const IpcError& e);

// Names as the KiCad texts list them: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& names);

// A value or the client error that prevented it.
template <class T>
using IpcResult = core::Result<T, IpcError>;

}  // namespace vorn::kicad_ipc
