// The shell command screening: any command text is passed through or refused, never a crash, and
// what passes stays valid text.
#include "commands/shell_screen.hpp"
#include "core/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string command(reinterpret_cast<const char*>(data), size);
    auto screened = vorn::commands::sanitize_shell_command(command);
    if (screened && vorn::core::is_valid_utf8(command) && !vorn::core::is_valid_utf8(*screened)) std::abort();
    return 0;
}
