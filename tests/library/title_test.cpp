// The spy window's title, composed by the library's own function (linked in
// from its source; it is not exported).
#include <gtest/gtest.h>

#include <cstring>

#include "internal.h"

TEST(SpyWindowTitle, IsThePrefixAndTheUnsignedDecimalIdAlwaysTerminated)
{
    struct {
        DWORD pid;
        const char *title;
    } cases[] = {
        {0, "VA_SpyWindow0"},
        {7, "VA_SpyWindow7"},
        {1024, "VA_SpyWindow1024"},
        {2147483648u, "VA_SpyWindow2147483648"},
        {4294967295u, "VA_SpyWindow4294967295"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        // Filled first, so a title left unterminated shows.
        char buf[SPYBRIDGE_TITLE_SIZE];
        memset(buf, 0xcc, sizeof buf);
        spybridgeSpyWindowTitle(c.pid, buf);
        EXPECT_STREQ(buf, c.title);
    }
    char longest[SPYBRIDGE_TITLE_SIZE];
    spybridgeSpyWindowTitle(4294967295u, longest);
    EXPECT_EQ(strlen(longest), 22u);
}
