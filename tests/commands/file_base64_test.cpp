#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::commands {
namespace {

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

struct DecodeCase {
    std::string input;
    std::string bytes;  // expected output when `error` is empty
    std::string error;
};

TEST(Base64Decode, Table) {
    const std::vector<DecodeCase> cases = {
        {"QUJD", "ABC", ""},
        {"QUI=", "AB", ""},
        {"QQ==", "A", ""},
        {"QQ==QQ==", "AA", ""},  // "=" inside the text ends only its own group
        {"QQ=x", "A", ""},       // after a third-place "=" the fourth byte is not looked at
        {"QR==", "A", ""},       // bits that do not fill a byte are dropped, not checked
        {"", "", ""},
        {" \t\r\n", "", ""},
        {"QU\nJD", "ABC", ""},
        {"Q U J D", "ABC", ""},
        {"\xC2\xA0QUJD\xE3\x80\x80", "ABC", ""},                           // U+00A0, U+3000
        {"Q\xE2\x80\x8AU\xE2\x80\xA8J\xE2\x81\x9F" "D\xC2\x85", "ABC", ""},  // U+200A, U+2028, U+205F, U+0085
        {"QUJ", "", "Invalid base64 length"},
        {"QUJDQ", "", "Invalid base64 length"},
        {"Q!J", "", "Invalid base64 length"},  // the length is checked before any character
        {"QU-D", "", "Invalid base64 character at position 2"},
        {"Q!JD", "", "Invalid base64 character at position 1"},
        {"=QUJ", "", "Invalid base64 character at position 0"},
        {"Q=JD", "", "Invalid base64 character at position 1"},
        {"QUJ_", "", "Invalid base64 character at position 3"},
        {"QUJDQU-D", "", "Invalid base64 character at position 6"},
        {"QU\nJDQU-D", "", "Invalid base64 character at position 6"},  // positions count the cleaned text
        {"\xC3\xA9\xC3\xA9", "", "Invalid base64 character at position 0"},  // non-ASCII bytes are invalid
    };
    for (const auto& c : cases) {
        auto r = core::base64_decode(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
            EXPECT_EQ(as_text(*r), c.bytes) << c.input;
        } else {
            ASSERT_FALSE(r.ok()) << c.input;
            EXPECT_EQ(r.error(), c.error) << c.input;
        }
    }
}

TEST(Base64Decode, LineBrokenTextDecodesLikeTheUnbrokenOne) {
    std::vector<std::uint8_t> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string plain = core::base64_encode(bytes);
    std::string wrapped;
    for (std::size_t i = 0; i < plain.size(); i += 76) wrapped += plain.substr(i, 76) + "\r\n";
    auto r = core::base64_decode(wrapped);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, bytes);
}

// The decoder takes a quicker road for text without white space, and can decode in the text's own
// buffer; on any text both must answer exactly what the general decoder answers, bytes or error.
TEST(Base64Decode, QuickRoadAnswersLikeTheGeneralDecoder) {
    // Mostly alphabet, with padding, bad characters and white space (one byte and several) mixed in
    // rarely enough that many texts have none of them.
    const std::vector<std::string> pieces = {"Q", "U", "J", "D", "a", "z", "0", "9", "+", "/", "=", "==",
                                             "!", "-", "\xC3\xA9", " ", "\n", "\xC2\xA0", "\xE3\x80\x80"};
    std::uint64_t x = 0x2545F4914F6CDD1Dull;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int round = 0; round < 200000; ++round) {
        const std::size_t len = next() % 24;
        const bool plain = next() % 2 == 0;  // only alphabet and "=", so the quick road decides alone
        std::string text;
        for (std::size_t i = 0; i < len; ++i) {
            const std::uint64_t r = next();
            std::size_t k = r % 10;
            if (r % 7 == 0) k = 10 + (r >> 8) % (plain ? 2 : pieces.size() - 10);
            text += pieces[k];
        }
        auto quick = core::base64_decode(text);
        auto general = core::detail::base64_decode_careful(text);
        std::string in_place = text;
        auto st = core::base64_decode_in_place(in_place);
        ASSERT_EQ(quick.ok(), general.ok()) << text;
        ASSERT_EQ(st.ok(), general.ok()) << text;
        if (quick.ok()) {
            ASSERT_EQ(*quick, *general) << text;
            ASSERT_EQ(in_place, as_text(*general)) << text;
        } else {
            ASSERT_EQ(quick.error(), general.error()) << text;
            ASSERT_EQ(st.error(), general.error()) << text;
        }
    }
}

TEST(Base64Encode, StandardPaddedAlphabet) {
    auto enc = [](const std::string& s) {
        return core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    EXPECT_EQ(enc(""), "");
    EXPECT_EQ(enc("A"), "QQ==");
    EXPECT_EQ(enc("AB"), "QUI=");
    EXPECT_EQ(enc("ABC"), "QUJD");
    EXPECT_EQ(enc("\xFB\xFF\xBF"), "+/+/");
}

TEST(Base64Encode, RoundTripsAcrossItsInternalSlices) {
    // Larger than one encoding slice and not a multiple of three.
    std::vector<std::uint8_t> bytes((3u << 20) + 5);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    const std::string text = core::base64_encode(bytes);
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    auto back = core::base64_decode(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
}

}  // namespace
}  // namespace vorn::commands
