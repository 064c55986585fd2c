#include "core/utf8.h"

#include <gtest/gtest.h>

namespace kp {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(Utf8, ReplacesEachMaximalInvalidSubpartOnce) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::string r = kFffd;
    const Case cases[] = {
        {"", ""},
        {"plain \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "plain \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82"
         "x",
         r + "x"},                            // cut-short three-byte sequence: one
        {"\xE2\x82", r},                      // ... also at the very end
        {"\xF0\x9F\x98", r},                  // cut-short four-byte sequence
        {"\x80\x80", r + r},                  // lone continuation bytes: one each
        {"\xC0\xAF", r + r},                  // overlong lead never starts a sequence
        {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF5\x80", r + r},
        {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", r + r + r + r + "A"},  // Unicode's example
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
    }
}

}  // namespace
}  // namespace kp
