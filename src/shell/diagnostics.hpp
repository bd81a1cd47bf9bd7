// The two diagnostic files beside the executable: "startup.log" (start-up, shutdown and
// configuration-change records) and "crash.log" (panic records). Every write ignores failures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::shell {

// The path the program was started from (core::program_path), when it can be found.
std::optional<std::filesystem::path> exe_path();

// Beside the executable; "startup.log" falls back to the working folder, "crash.log" to nothing.
std::filesystem::path startup_log_path(const std::optional<std::filesystem::path>& exe);
std::optional<std::filesystem::path> crash_log_path(const std::optional<std::filesystem::path>& exe);

// Local time as "%Y-%m-%d %H:%M:%S".
std::string local_time_text();

// Occurrences of the text "id" with its quotes, counted without overlap.
std::size_t count_server_ids(std::string_view text);

// The text with the value of every "auth_token" member replaced, so no token survives.
std::string mask_auth_tokens(std::string_view text);

// The first `n` characters (UTF-8 code points, not bytes) of `text`.
std::string first_chars(std::string_view text, std::size_t n);

// An environment variable as the records show it: Ok("…"), Err(NotPresent) or Err(NotUnicode("…")).
std::string env_record(const char* name);

// The lines of the start-up record for this argument list (program name included).
std::vector<std::string> startup_record(const std::vector<std::string>& args,
                                        const std::optional<std::filesystem::path>& exe);

// The lines of the shutdown record; `config` is the configuration file's path when it is known.
std::vector<std::string> shutdown_record(const std::optional<std::filesystem::path>& config);

// "[{}] CONFIG CHANGED: {} bytes, ~{} servers (pid={}, user={})\n" for the file's size and text
// (no text: estimate 0).
std::string config_change_line(std::uint64_t size, const std::optional<std::string>& text);

// Appends the lines (each written on its own, with a line feed) to `path`, created 0666 before the
// umask when missing. Failures are ignored.
void append_lines(const std::filesystem::path& path, const std::vector<std::string>& lines);
void append_text(const std::filesystem::path& path, std::string_view text);

// The panic record "[{}] PANIC: {}\n" goes to standard error and, when a path is known, to
// crash.log. Installs the hooks for runtime tasks and for uncaught exceptions.
void install_panic_hook(std::optional<std::filesystem::path> crash_log);
void record_panic(const std::string& description);

}  // namespace vorn::shell
