#include "kicad/ipc_error.hpp"

#include <fmt/format.h>

namespace vorn::kicad_ipc {

namespace {
IpcError of_kind(ErrorKind kind) {
    IpcError e;
    e.kind = kind;
    return e;
}
}  // namespace

IpcError IpcError::socket_unavailable(std::string address) {
    auto e = of_kind(ErrorKind::socket_unavailable);
    e.address = std::move(address);
    return e;
}

IpcError IpcError::connection_failed(std::string address, std::string reason) {
    auto e = of_kind(ErrorKind::connection_failed);
    e.address = std::move(address);
    e.detail = std::move(reason);
    return e;
}

IpcError IpcError::timed_out(std::chrono::milliseconds timeout) {
    auto e = of_kind(ErrorKind::timeout);
    e.timeout = timeout;
    return e;
}

IpcError IpcError::api_status(std::string code_name, std::string message) {
    auto e = of_kind(ErrorKind::api_status);
    e.detail = std::move(code_name);
    e.message = std::move(message);
    return e;
}

IpcError IpcError::no_open_board() { return of_kind(ErrorKind::no_open_board); }

IpcError IpcError::several_boards(std::vector<std::string> names) {
    auto e = of_kind(ErrorKind::several_boards);
    e.boards = std::move(names);
    return e;
}

IpcError IpcError::send_failed(std::string reason) {
    auto e = of_kind(ErrorKind::send_failed);
    e.detail = std::move(reason);
    return e;
}

IpcError IpcError::receive_failed(std::string reason) {
    auto e = of_kind(ErrorKind::receive_failed);
    e.detail = std::move(reason);
    return e;
}

IpcError IpcError::transport_gone() { return of_kind(ErrorKind::transport_gone); }

IpcError IpcError::item_status(std::string status_name) {
    auto e = of_kind(ErrorKind::item_status);
    e.detail = std::move(status_name);
    return e;
}

IpcError IpcError::invalid_response(std::string detail) {
    auto e = of_kind(ErrorKind::invalid_response);
    e.detail = std::move(detail);
    return e;
}

IpcError IpcError::missing_payload(std::string expected) {
    auto e = of_kind(ErrorKind::missing_payload);
    e.detail = std::move(expected);
    return e;
}

IpcError IpcError::unexpected_payload(std::string expected, std::string got) {
    auto e = of_kind(ErrorKind::unexpected_payload);
    e.detail = std::move(expected);
    e.message = std::move(got);
    return e;
}

IpcError IpcError::decode_failed(std::string detail) {
    auto e = of_kind(ErrorKind::decode_failed);
    e.detail = std::move(detail);
    return e;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        out += names[i];
        out += '"';
    }
    out += ']';
    return out;
}

namespace {

long long whole_seconds(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

std::string IpcError::text() const {
    switch (kind) {
        case ErrorKind::socket_unavailable: return fmt::format("KiCad IPC socket not available at {}", address);
        case ErrorKind::connection_failed: return fmt::format("connection to {} failed: {}", address, detail);
        case ErrorKind::timeout: return fmt::format("request timed out after {}s", whole_seconds(timeout));
        case ErrorKind::api_status: return fmt::format("API error [{}]: {}", detail, message);
        case ErrorKind::no_open_board: return "no PCB document is open";
        case ErrorKind::several_boards:
            return fmt::format("multiple PCB documents are open; unable to choose one board context: {}",
                               quoted_list(boards));
        case ErrorKind::send_failed: return fmt::format("transport send failed: {}", detail);
        case ErrorKind::receive_failed: return fmt::format("transport receive failed: {}", detail);
        case ErrorKind::transport_gone: return "transport task is unavailable";
        case ErrorKind::item_status: return fmt::format("item request status error `{}`", detail);
        case ErrorKind::invalid_response: return fmt::format("invalid API response: {}", detail);
        case ErrorKind::missing_payload: return fmt::format("API response missing payload for `{}`", detail);
        case ErrorKind::unexpected_payload:
            return fmt::format("unexpected payload type; expected `{}`, got `{}`", detail, message);
        case ErrorKind::decode_failed: return fmt::format("protobuf decode failed: {}", detail);
    }
    return "unknown KiCad IPC error";
}

std::string format_error(const IpcError& e) {
    switch (e.kind) {
        case ErrorKind::socket_unavailable:
            return fmt::format("KiCad IPC socket not available at {}. Is KiCad pcbnew running?", e.address);
        case ErrorKind::connection_failed: return fmt::format("Connection failed: {}", e.detail);
        case ErrorKind::timeout: return fmt::format("Request timed out after {}s", whole_seconds(e.timeout));
        case ErrorKind::api_status: return fmt::format("API error [{}]: {}", e.detail, e.message);
        case ErrorKind::no_open_board: return "No board is open in KiCad pcbnew";
        default: return e.text();
    }
}

}  // namespace vorn::kicad_ipc
