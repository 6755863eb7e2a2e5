// The lock file names depend on this digest being exactly MD5: the test suite of RFC 1321, and
// lengths around the block and padding boundaries (55/56 bytes: the length still fits the last
// block or needs another one; 64, 119, 120 likewise one block further), checked against digests
// computed by another implementation.
#include "common/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string letters(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i)
        text += static_cast<char>('a' + i % 26);
    return text;
}

TEST(Md5, KnownDigests) {
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {letters(55), "0d7ae056b2f015cd7dc67494efd658f1"},
        {letters(56), "31fcfb5165169eb55898e7e4cf34d19a"},
        {letters(63), "1b30c0670c15e7da3c2ba7bce77ebe99"},
        {letters(64), "a2eaf6295c32adc403865fd96a2f182b"},
        {letters(65), "eba2cce0ca8df47e62414a736b3105a2"},
        {letters(119), "b05187e08da41fa3ef16bd56afaafd99"},
        {letters(120), "62af9b597a9f55e16ab2b897387fc052"},
        {letters(1000), "303fb697b589019cb3edba04b794e575"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zavik::md5Hex(c.text), c.digest) << "length " << c.text.size();

    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    EXPECT_EQ(zavik::md5Hex(bytes), "e2c865db4162bed963bfaa9ef6ac18f0");
}

} // namespace
