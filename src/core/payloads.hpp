// Records read out of the payloads of incoming requests, with serde-style refusal texts.
#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::core {

struct CommandPayload {
    std::string app;
    std::string command;
    nlohmann::json args;  // null when absent
};

struct NotifyPayload {
    std::string title;
    std::string body;
    std::string level = "info";
    std::vector<std::string> actions;
};

struct FileEntry {
    std::string name;
    std::string path;
    std::string data;
    std::uint64_t size = 0;
};

struct SendFilesPayload {
    std::vector<FileEntry> files;
    std::string target_app;
    std::string destination_folder;
};

struct PullFilesPayload {
    std::vector<std::string> files;
};

struct StreamPayload {
    std::string file_path;
};

Result<CommandPayload> read_command_payload(const nlohmann::json& v);
// The same reading; the args are moved out of `v` (left null there) once the whole record has read:
// they can be nearly all of a large message, and a copy would double it.
Result<CommandPayload> take_command_payload(nlohmann::json& v);
Result<NotifyPayload> read_notify_payload(const nlohmann::json& v);
Result<SendFilesPayload> read_send_files_payload(const nlohmann::json& v);
// The same reading; the files' data is moved out of `v` into the entries.
Result<SendFilesPayload> take_send_files_payload(nlohmann::json& v);
Result<FileEntry> read_file_entry(const nlohmann::json& v);
Result<PullFilesPayload> read_pull_files_payload(const nlohmann::json& v);
Result<StreamPayload> read_stream_payload(const nlohmann::json& v);

// "unit value", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& v);

}  // namespace vorn::core
