// Tree keys: "k" followed by the decimal key, and nothing else, within the key's range.

#include "XMLDocument.h"
#include "XMLKey.h"

#include <gtest/gtest.h>

namespace {

TEST(XMLKeyText, RoundTripsEveryRange)
{
    for (XMLKey key : {1, 0, -1, 32767, 32768, 65536, 2147483647, -2147483647 - 1}) {
        EXPECT_EQ(KeyFromTreeKey(TreeKeyFromKey(key)), key);
        EXPECT_EQ(KeyFromText(std::to_string(key)), key);
    }
    EXPECT_EQ(TreeKeyFromKey(-5), "k-5");
}

TEST(XMLKeyText, RefusesAnythingElse)
{
    for (const char* text : {"", "k", "K1", "1", "k1x", "k 1", " k1", "k+1", "k1.0", "k2147483648",
                             "k-2147483649", "k99999999999999999999", "kk1", "k0x10", "k01"}) {
        EXPECT_THROW(KeyFromTreeKey(text), XMLError) << text;
    }
    // One spelling per key: no leading zeros, no minus zero.
    for (const char* text :
         {"", "x", "1 ", "+1", "2147483648", "-2147483649", "007", "-0", "-07", "-"})
        EXPECT_THROW(KeyFromText(text), XMLError) << text;
}

} // namespace
