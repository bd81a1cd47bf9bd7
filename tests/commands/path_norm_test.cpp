#include "commands/path_norm.hpp"

#include <gtest/gtest.h>

namespace vorn::commands {
namespace {

using nlohmann::json;

TEST(NormalizePath, EveryBackslashBecomesASlash) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Users\\x\\a.txt", "C:/Users/x/a.txt"},
        {"/home/u/a.txt", "/home/u/a.txt"},
        {"dir\\sub", "dir/sub"},
        {"\\\\server\\share\\f", "//server/share/f"},
        {"", ""},
        {"caf\xC3\xA9\\x", "caf\xC3\xA9/x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path(in), out) << in;
}

TEST(NormalizePathsInJson, OnlyDriveLetterTextsChange) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Users\\x\\a.txt", "C:/Users/x/a.txt"},
        {"d:/a\\b", "d:/a/b"},
        {"dir\\sub", "dir\\sub"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"C:", "C:"},
        {"C:x\\y", "C:x\\y"},
        {"1:\\x", "1:\\x"},
    };
    for (const auto& [in, out] : cases) {
        json v = in;
        normalize_paths_in_json(v);
        EXPECT_EQ(v, json(out)) << in;
    }
}

TEST(NormalizePathsInJson, WalksNestedValuesButNotMemberNames) {
    json v = json::parse(R"([{"a\\b": "C:\\x\\y", "list": [["E:\\deep\\er", 1, true, null, 2.5]], "keep": "x\\y"}, [], {}])");
    normalize_paths_in_json(v);
    EXPECT_EQ(v, json::parse(R"([{"a\\b": "C:/x/y", "list": [["E:/deep/er", 1, true, null, 2.5]], "keep": "x\\y"}, [], {}])"));
}

}  // namespace
}  // namespace vorn::commands
