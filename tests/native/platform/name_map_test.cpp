// The map from kernel names to POSIX shared-memory names.
#include "helpers.h"

#include <gtest/gtest.h>

#include <string>

using namespace win;
using platform_test::ShmName;
using platform_test::widen;

namespace {

std::string mapped(const std::u16string &kernel) {
    char buf[600];
    EXPECT_TRUE(detail::posix_shm_name(kernel.c_str(), buf, sizeof buf));
    return buf;
}

TEST(NameMap, Examples) {
    struct Case {
        std::u16string kernel;
        const char *posix;
    } cases[] = {
        {u"Global\\c_vorda_shm_ac_1a2b", "/Global%5Cc_vorda_shm_ac_1a2b"},
        {u"Global\\/x_ac_1", "/Global%5C%2Fx_ac_1"},
        {u"az.AZ_09-", "/az.AZ_09-"},
        {u"100%", "/100%25"},
        {u"a b~", "/a%20b%7E"},
        {u"\u00e9\u00ff", "/%E9%FF"},
        {u"\u0100\uabcd", "/%u0100%uABCD"},
        {u"\U0001F600", "/%uD83D%uDE00"},
        {u"\x01", "/%01"},
        {u"", "/"},
    };
    for (const Case &c : cases) EXPECT_EQ(mapped(c.kernel), c.posix);
}

// Pairs whose escapes could be confused if the map were not injective.
TEST(NameMap, LookAlikesStayApart) {
    const std::pair<std::u16string, std::u16string> pairs[] = {
        {u"%41", u"A"},         {u"%5C", u"\\"},        {u"%E9", u"\u00e9"}, {u"%u0100", u"\u0100"},
        {u"%u00E9", u"\u00e9"}, {u"%uD83D", u"\xD83D"}, {u"a/b", u"a%2Fb"},
    };
    for (const auto &[a, b] : pairs) EXPECT_NE(mapped(a), mapped(b)) << mapped(a);
}

TEST(NameMap, BufferLimits) {
    char buf[8];
    EXPECT_TRUE(detail::posix_shm_name(u"abcdef", buf, 8));  // "/abcdef" and its terminator
    EXPECT_STREQ(buf, "/abcdef");
    EXPECT_FALSE(detail::posix_shm_name(u"abcdefg", buf, 8));
    EXPECT_FALSE(detail::posix_shm_name(u"abc%", buf, 6));  // the escape would be cut
    EXPECT_FALSE(detail::posix_shm_name(nullptr, buf, 8));
}

// The POSIX file name may hold NAME_MAX (255) bytes, whatever the number of units behind it.
TEST(NameMap, LengthLimitOfObjectNames) {
    struct Case {
        std::u16string kernel;
        DWORD error;  // of an open of the name, which does not exist
    } cases[] = {
        {std::u16string(255, u'n'), ERROR_FILE_NOT_FOUND},
        {std::u16string(256, u'n'), ERROR_FILENAME_EXCED_RANGE},
        {std::u16string(85, u'\u00e9'), ERROR_FILE_NOT_FOUND},  // 255 bytes
        {std::u16string(85, u'\u00e9') + u"n", ERROR_FILENAME_EXCED_RANGE},
        {std::u16string(42, u'\u0100') + u"nnn", ERROR_FILE_NOT_FOUND},  // 252 + 3 bytes
        {std::u16string(43, u'\u0100'), ERROR_FILENAME_EXCED_RANGE},     // 258 bytes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kernel.size());
        EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, c.kernel.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

// The object lives under the mapped name, where other POSIX code finds it.
TEST(NameMap, ObjectAppearsUnderTheMappedName) {
    ShmName name("mapped");
    std::u16string kernel = std::u16string(name.kernel()) + u"/\u00e9\u0100%";
    std::string file = "/dev/shm" + mapped(kernel);
    EXPECT_TRUE(file.ends_with("%2F%E9%u0100%25")) << file;
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, kernel.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(::access(file.c_str(), F_OK), 0);
    CloseHandle(h);
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

TEST(NameMap, LongestNameMakesAnObject) {
    std::u16string kernel = widen("vorda_pt_longest_" + std::to_string(::getpid()) + "_");
    kernel.resize(255, u'z');
    std::string posix = mapped(kernel);
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, kernel.c_str());
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(h);
    ::shm_unlink(posix.c_str());
}

}  // namespace
