// The program's own path: taken at start, and the kernel's " (deleted)" ending never part of it.
#include "core/program_path.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace vorn::core {
namespace {

namespace fs = std::filesystem;

TEST(ProgramPath, IsTheFileThisProcessRuns) {
    auto p = program_path();
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(program_path(), p) << "the same path at every call";
}

TEST(ProgramPath, DropsTheEndingTheKernelAddsToAReplacedFile) {
    std::string templ = (fs::temp_directory_path() / "program-path-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    const fs::path dir = templ;
    std::ofstream(dir / "real (deleted)") << "a file really named so";

    const std::pair<fs::path, fs::path> cases[] = {
        {dir / "app (deleted)", dir / "app"},
        {"/opt/vorn/vorn-desktop (deleted)", "/opt/vorn/vorn-desktop"},
        {dir / "real (deleted)", dir / "real (deleted)"},
        {dir / "app", dir / "app"},
        {"/opt/vorn/app(deleted)", "/opt/vorn/app(deleted)"},
    };
    for (const auto& [link_text, expected] : cases) EXPECT_EQ(program_path_from_link(link_text), expected) << link_text;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn::core
