#include "commands/shell_screen.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using vorn::commands::sanitize_shell_command;

namespace {

struct ScreenCase {
    const char* name;
    std::string command;
    std::optional<std::string> refusal;
};

const std::string kEmptyTitle = "Blocked: 'start' with empty title and no target: ";
const std::string kStartUnc = "Blocked: 'start' target is a UNC/backslash path that would open Windows Explorer: ";

std::optional<std::string> runs() { return std::nullopt; }

class Screening : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(Screening, GivesTheExpectedResult) {
    const auto& c = GetParam();
    EXPECT_EQ(sanitize_shell_command(c.command), c.refusal) << c.command;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Screening,
    ::testing::Values(
        ScreenCase{"blanks", "   ", "Empty command"},
        ScreenCase{"empty", "", "Empty command"},
        ScreenCase{"unicode_blanks", "\u3000\t\u00a0", "Empty command"},
        ScreenCase{"bare_start_capitals", "START", "Blocked: bare 'start' with no arguments would open a new CMD window"},
        ScreenCase{"bare_start_padded", "  start  ", "Blocked: bare 'start' with no arguments would open a new CMD window"},
        ScreenCase{"start_program", "start notepad", runs()},
        ScreenCase{"start_empty_title", "start \"\"", kEmptyTitle + "start \"\""},
        ScreenCase{"start_switch_only", "start \"\" /MIN", kEmptyTitle + "start \"\" /MIN"},
        ScreenCase{"start_two_switches", "start \"\" /min /wait", kEmptyTitle + "start \"\" /min /wait"},
        ScreenCase{"start_unc_target", "start \"\" /min \\\\server\\share", kStartUnc + "start \"\" /min \\\\server\\share"},
        ScreenCase{"start_backslash_target", "start \"\" \\", kStartUnc + "start \"\" \\"},
        ScreenCase{"start_glued_switch", "start \"\" /minimized app", runs()},
        ScreenCase{"start_quoted_unc", "start \"\" \"\\\\server\\share\"", runs()},
        ScreenCase{"start_unc_with_space", "start \"\" \\\\server\\my share", runs()},
        ScreenCase{"start_dir_switch_keeps_value", "start \"\" /d \\\\srv\\x", kStartUnc + "start \"\" /d \\\\srv\\x"},
        ScreenCase{"start_title_not_empty", "start \"title\" \\\\srv\\x", runs()},
        ScreenCase{"one_backslash", "\\", "Blocked: bare backslash path would trigger Windows dialog: \\"},
        ScreenCase{"two_backslashes_padded", " \\\\ ", "Blocked: bare backslash path would trigger Windows dialog:  \\\\ "},
        ScreenCase{"bare_unc", "\\\\server\\share", "Blocked: bare UNC path would open Windows Explorer: \\\\server\\share"},
        ScreenCase{"unc_with_file", "\\\\server\\share file.txt", runs()},
        ScreenCase{"mshta_exe", "mshta.exe http://example.com",
                   "Blocked: 'mshta.exe' may spawn GUI dialogs — use a non-GUI alternative"},
        ScreenCase{"mshta_capitals", "MSHTA", "Blocked: 'mshta' may spawn GUI dialogs — use a non-GUI alternative"},
        ScreenCase{"chained_rundll32", "echo hi && rundll32 shell32.dll",
                   "Blocked: 'rundll32' in command chain may spawn GUI dialogs"},
        ScreenCase{"chained_without_blank", "echo hi &&rundll32 shell32.dll", runs()},
        ScreenCase{"piped_wscript", "echo hi || wscript", "Blocked: 'wscript' in command chain may spawn GUI dialogs"},
        ScreenCase{"single_ampersand", "ls & mshtafoo", "Blocked: 'mshta' in command chain may spawn GUI dialogs"},
        ScreenCase{"explorer_dot", "explorer .",
                   "Blocked: 'explorer.exe' opens GUI windows — use 'dir', 'type', or other CLI tools"},
        ScreenCase{"explorer_exe", "Explorer.exe",
                   "Blocked: 'explorer.exe' opens GUI windows — use 'dir', 'type', or other CLI tools"},
        ScreenCase{"explorer_in_chain", "ls && explorer", runs()},
        ScreenCase{"drive_path_explorer", "C:\\Windows\\explorer.exe", runs()},
        ScreenCase{"slash_path_host", "/usr/bin/mshta", runs()},
        ScreenCase{"ordinary", "ls -la /tmp", runs()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
