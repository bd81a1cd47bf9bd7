#include "core/log.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <vector>

namespace vorn::core {

namespace {

// Takes group and other access away from the folder itself, never from what a symlink names.
void make_private(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
}

// Keeps the first bytes of a serialisation and counts the rest.
class CappedOutput : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit CappedOutput(std::string& head) : head_(head) {}
    void write_character(char c) override { write_characters(&c, 1); }
    void write_characters(const char* s, std::size_t n) override {
        if (head_.size() < kLogExcerptBytes + 4) head_.append(s, std::min(n, kLogExcerptBytes + 4 - head_.size()));
        total_ += n;
    }
    std::size_t total() const { return total_; }

private:
    std::string& head_;
    std::size_t total_ = 0;
};

std::string excerpt_of(std::string_view head, std::size_t total, std::size_t bound = kLogExcerptBytes) {
    if (total <= bound) return std::string(head);
    std::size_t cut = bound;
    // Back to the start of the sequence the cut falls in (continuation bytes are 10xxxxxx).
    while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
    return std::string(head.substr(0, cut)) + "… (" + std::to_string(total) + " bytes)";
}

// Hands each record on to the real sinks, its message cut at the line bound.
class CappedSink : public spdlog::sinks::sink {
public:
    explicit CappedSink(std::vector<spdlog::sink_ptr> inner) : inner_(std::move(inner)) {}
    void log(const spdlog::details::log_msg& msg) override {
        if (msg.payload.size() <= kLogLineBytes) return forward(msg);
        const std::string cut = excerpt_at(std::string_view(msg.payload.data(), msg.payload.size()), kLogLineBytes);
        spdlog::details::log_msg copy = msg;
        copy.payload = spdlog::string_view_t(cut.data(), cut.size());
        forward(copy);
    }
    void flush() override {
        for (auto& s : inner_) s->flush();
    }
    void set_pattern(const std::string& pattern) override {
        for (auto& s : inner_) s->set_pattern(pattern);
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
        for (auto& s : inner_) s->set_formatter(f->clone());
    }

private:
    void forward(const spdlog::details::log_msg& msg) {
        for (auto& s : inner_)
            if (s->should_log(msg.level)) s->log(msg);
    }
    std::vector<spdlog::sink_ptr> inner_;
};

}  // namespace

std::string log_excerpt(std::string_view text) { return excerpt_of(text, text.size()); }

std::string excerpt_at(std::string_view text, std::size_t bound) { return excerpt_of(text, text.size(), bound); }

std::string json_log_excerpt(const nlohmann::json& value) {
    std::string head;
    auto out = std::make_shared<CappedOutput>(head);
    nlohmann::detail::serializer<nlohmann::json> s(out, ' ', nlohmann::json::error_handler_t::replace);
    s.dump(value, false, false, 0);
    return excerpt_of(head, out->total());
}

bool json_is_large(const nlohmann::json& value) {
    constexpr std::size_t kLarge = 4u << 20;
    // Strings count by their length, every other node as eight bytes; the walk stops at the bound,
    // so it never holds more than a bounded number of nodes to visit.
    std::size_t seen = 0;
    std::vector<const nlohmann::json*> todo{&value};
    while (!todo.empty() && seen < kLarge) {
        const nlohmann::json* v = todo.back();
        todo.pop_back();
        if (v->is_string()) {
            seen += v->get_ref<const std::string&>().size();
        } else if (v->is_object()) {
            for (auto it = v->begin(); it != v->end() && seen < kLarge; ++it) {
                seen += it.key().size() + 8;
                todo.push_back(&it.value());
            }
        } else if (v->is_array()) {
            for (auto it = v->begin(); it != v->end() && seen < kLarge; ++it) {
                seen += 8;
                todo.push_back(&*it);
            }
        }
    }
    return seen >= kLarge;
}

void init_logging(const std::filesystem::path& log_dir, std::size_t max_file_bytes, std::size_t max_files) {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
    if (!log_dir.empty()) {
        // The log holds server URLs, command lines and raw frames: only the user may read it.
        std::error_code ec;
        std::filesystem::create_directories(log_dir, ec);
        make_private(log_dir);
        spdlog::file_event_handlers private_files;
        private_files.after_open = [](const spdlog::filename_t&, std::FILE* f) {
            if (f) ::fchmod(::fileno(f), 0600);
        };
        try {
            sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                (log_dir / "vorn-desktop.log").string(), max_file_bytes, max_files, false, private_files));
        } catch (const spdlog::spdlog_ex&) {
            // No writable log folder: standard output still works.
        }
    }
    auto logger = std::make_shared<spdlog::logger>("vorn", std::make_shared<CappedSink>(std::move(sinks)));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
}

}  // namespace vorn::core
