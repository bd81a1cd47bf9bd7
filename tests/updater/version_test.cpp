#include "updater/version.hpp"

#include <gtest/gtest.h>

namespace vorn::updater {
namespace {

struct Case {
    const char* a;
    const char* b;
    bool a_gt_b;
    bool b_gt_a;
};

TEST(VersionGt, ComparesPartByPart) {
    const Case cases[] = {
        {"1.10.0", "1.9.9", true, false},        // numeric, not textual
        {"1.7.1", "1.7.1.0", false, false},      // a missing part counts as 0
        {"2", "1.9", true, false},
        {"1.7", "1.7.1", false, true},
        {"1.7.1-beta", "1.7.1", false, false},   // what follows the digits is ignored
        {"v2.0", "1.0", false, true},            // no leading digit counts as 0
        {"1.0.1234567890123456789012345", "1.0.1", false, true},  // too long for 64 bits counts as 0
        {"1..2", "1.0.1", true, false},          // an empty part is a part worth 0
        {"1.2.", "1.2", false, false},
        {"18446744073709551615", "18446744073709551614", true, false},  // unsigned 64-bit range
        {"", "0", false, false},
        {"1.7.1", "1.7.1", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(version_gt(c.a, c.b), c.a_gt_b) << c.a << " > " << c.b;
        EXPECT_EQ(version_gt(c.b, c.a), c.b_gt_a) << c.b << " > " << c.a;
    }
}

}  // namespace
}  // namespace vorn::updater
