#include "core/payloads.hpp"

#include "core/record_reader.hpp"

#include <optional>

namespace vorn::core {

using detail::Field;
using detail::into;
using detail::read_record;
using nlohmann::json;

Result<CommandPayload> read_command_payload(const json& v) {
    CommandPayload p;
    auto s = read_record(v, "CommandPayload",
                         {Field{"app", true, into(p.app, detail::read_string)},
                          Field{"command", true, into(p.command, detail::read_string)},
                          Field{"args", false, [&](const json& a) -> Status {
                                    p.args = a;
                                    return {};
                                }}});
    if (!s) return err(s.error());
    return p;
}

Result<CommandPayload> take_command_payload(json& v) {
    CommandPayload p;
    const json* args = nullptr;  // inside `v`, which the caller gives up
    auto s = read_record(v, "CommandPayload",
                         {Field{"app", true, into(p.app, detail::read_string)},
                          Field{"command", true, into(p.command, detail::read_string)},
                          Field{"args", false, [&](const json& a) -> Status {
                                    args = &a;
                                    return {};
                                }}});
    if (!s) return err(s.error());
    if (args) p.args = std::move(const_cast<json&>(*args));
    return p;
}

Result<NotifyPayload> read_notify_payload(const json& v) {
    NotifyPayload p;
    auto s = read_record(v, "NotifyPayload",
                         {Field{"title", true, into(p.title, detail::read_string)},
                          Field{"body", true, into(p.body, detail::read_string)},
                          Field{"level", false, into(p.level, detail::read_string)},
                          Field{"actions", false, into(p.actions, detail::read_string_list)}});
    if (!s) return err(s.error());
    return p;
}

Result<FileEntry> read_file_entry(const json& v) {
    FileEntry e;
    auto s = read_record(v, "FileEntry",
                         {Field{"name", true, into(e.name, detail::read_string)},
                          Field{"path", false, into(e.path, detail::read_string)},
                          Field{"data", true, into(e.data, detail::read_string)},
                          Field{"size", false, into(e.size, detail::read_u64)}});
    if (!s) return err(s.error());
    return e;
}

Result<SendFilesPayload> read_send_files_payload(const json& v) {
    SendFilesPayload p;
    auto s = read_record(v, "SendFilesPayload",
                         {Field{"files", true, [&](const json& f) -> Status {
                                    auto r = detail::read_list<FileEntry>(f, read_file_entry);
                                    if (!r) return err(r.error());
                                    p.files = std::move(*r);
                                    return {};
                                }},
                          Field{"targetApp", false, into(p.target_app, detail::read_string)},
                          Field{"destinationFolder", false, into(p.destination_folder, detail::read_string)}});
    if (!s) return err(s.error());
    return p;
}

Result<SendFilesPayload> take_send_files_payload(json& v) {
    // The files' texts can be most of a large message: move them out so that the entries own them
    // without a copy. An empty string in their place reads exactly as the text did.
    std::vector<std::optional<std::string>> texts;
    json* files = nullptr;
    if (v.is_object()) {
        if (auto f = v.find("files"); f != v.end()) files = &*f;
    } else if (v.is_array() && !v.empty()) {
        files = &v[0];
    }
    if (files && files->is_array()) {
        for (auto& f : *files) {
            json* data = nullptr;
            if (f.is_object()) {
                if (auto d = f.find("data"); d != f.end()) data = &*d;
            } else if (f.is_array() && f.size() > 2) {
                data = &f[2];
            }
            auto& taken = texts.emplace_back();
            if (data && data->is_string()) taken.emplace().swap(data->get_ref<std::string&>());
        }
    }
    auto p = read_send_files_payload(v);
    if (p && p->files.size() == texts.size())
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (texts[i]) p->files[i].data = std::move(*texts[i]);
    return p;
}

Result<PullFilesPayload> read_pull_files_payload(const json& v) {
    PullFilesPayload p;
    auto s = read_record(v, "PullFilesPayload", {Field{"files", true, into(p.files, detail::read_string_list)}});
    if (!s) return err(s.error());
    return p;
}

Result<StreamPayload> read_stream_payload(const json& v) {
    StreamPayload p;
    auto s = read_record(v, "StreamPayload", {Field{"filePath", true, into(p.file_path, detail::read_string)}});
    if (!s) return err(s.error());
    return p;
}

}  // namespace vorn::core
