// Frames masked ahead of the link: the header a server parses (the length in the fewest bytes, the
// mask bit and key) and a payload that unmasks to what was put in.
#include "core/masked_frame.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace vorn::core;

namespace {

Bytes buffer_with(std::size_t payload) {
    Bytes b(kMaskedFrameRoom + payload);
    for (std::size_t i = 0; i < payload; ++i) b[kMaskedFrameRoom + i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

}  // namespace

TEST(MaskedFrame, HeaderTakesTheFewestLengthBytesAndThePayloadUnmasksWhole) {
    struct Case {
        std::size_t payload;
        std::vector<std::uint8_t> length_bytes;  // the second header byte on, before the key
    };
    const std::vector<Case> cases = {
        {0, {0x80}},
        {1, {0x81}},
        {125, {0x80 | 125}},
        {126, {0x80 | 126, 0x00, 126}},
        {65535, {0x80 | 126, 0xff, 0xff}},
        {65536, {0x80 | 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
        {(1u << 20) + 12, {0x80 | 127, 0, 0, 0, 0, 0, 0x10, 0x00, 0x0c}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        Bytes b = buffer_with(c.payload);
        const Bytes original = b;
        auto start = mask_binary_frame(b);
        ASSERT_TRUE(start);
        const std::size_t header = 1 + c.length_bytes.size() + 4;
        ASSERT_EQ(*start, kMaskedFrameRoom - header);
        EXPECT_EQ(b[*start], 0x82);  // final, binary
        for (std::size_t i = 0; i < c.length_bytes.size(); ++i) EXPECT_EQ(b[*start + 1 + i], c.length_bytes[i]) << i;
        // Masked with the key in front of the payload, byte i with key byte i mod 4.
        const std::uint8_t* key = b.data() + kMaskedFrameRoom - 4;
        bool same = true;
        for (std::size_t i = 0; i < c.payload; ++i)
            same = same && (b[kMaskedFrameRoom + i] ^ key[i % 4]) == original[kMaskedFrameRoom + i];
        EXPECT_TRUE(same);
        auto unmasked = unmask_binary_frame(ByteView(b).subspan(*start));
        ASSERT_TRUE(unmasked);
        EXPECT_TRUE(std::equal(unmasked->begin(), unmasked->end(), original.begin() + kMaskedFrameRoom, original.end()));
        EXPECT_EQ(unmasked->size(), c.payload);
    }
}

TEST(MaskedFrame, EachFrameHasAFreshKey) {
    std::set<std::vector<std::uint8_t>> keys;
    for (int i = 0; i < 64; ++i) {
        Bytes b = buffer_with(100);
        ASSERT_TRUE(mask_binary_frame(b));
        keys.insert(std::vector<std::uint8_t>(b.begin() + kMaskedFrameRoom - 4, b.begin() + kMaskedFrameRoom));
    }
    EXPECT_GT(keys.size(), 60u);
}

TEST(MaskedFrame, WhatIsNotSuchAFrameIsRefused) {
    Bytes b = buffer_with(300);
    auto start = mask_binary_frame(b);
    ASSERT_TRUE(start);
    const ByteView frame = ByteView(b).subspan(*start);
    EXPECT_FALSE(unmask_binary_frame(frame.first(frame.size() - 1)));  // shorter than its length
    EXPECT_FALSE(unmask_binary_frame(frame.first(3)));
    Bytes text(frame.begin(), frame.end());
    text[0] = 0x81;
    EXPECT_FALSE(unmask_binary_frame(text));
    Bytes unmasked(frame.begin(), frame.end());
    unmasked[1] &= 0x7f;
    EXPECT_FALSE(unmask_binary_frame(unmasked));
    EXPECT_FALSE(mask_binary_frame(std::span<std::uint8_t>(b.data(), kMaskedFrameRoom - 1)));
}
