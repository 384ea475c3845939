// WideCharToMultiByte to UTF-8, and the small process-wide calls.
#include "platform/windows.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ostream>
#include <string>
#include <thread>

using namespace win;

namespace {

// One case of the parameterised test: the UTF-16 input, the length passed to the call, and the
// UTF-8 bytes expected. When wide_len is -1, the terminator is converted too and counts in the
// expected bytes.
struct Conversion {
    const char *what;
    std::u16string wide;
    int wide_len;  // -1: up to and with the terminator
    std::string utf8;
};

// GoogleTest prints a parameter through PrintTo, so a failure names the case by its label instead
// of dumping the struct's bytes.
void PrintTo(const Conversion &c, std::ostream *os) { *os << c.what; }

class WideToUtf8 : public testing::TestWithParam<Conversion> {};

// First a size query (null buffer, size 0) must return the byte count. Then a buffer of exactly
// that size must receive exactly those bytes. Then a buffer one byte short must fail.
TEST_P(WideToUtf8, ConvertsAndSizes) {
    const Conversion &c = GetParam();
    const int expected = static_cast<int>(c.utf8.size());
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.wide.c_str(), c.wide_len, nullptr, 0, nullptr, nullptr),
              expected);
    // The four extra '#' bytes past the reported size catch any write beyond it.
    std::string out(expected + 4, '#');
    EXPECT_EQ(
        WideCharToMultiByte(CP_UTF8, 0, c.wide.c_str(), c.wide_len, out.data(), expected, nullptr, nullptr),
        expected);
    EXPECT_EQ(out.substr(0, expected), c.utf8);
    EXPECT_EQ(out.substr(expected), "####");

    // With expected 1, expected - 1 is 0, which the call reads as a size query, not as a too-small
    // buffer.
    if (expected > 1) {  // a size of 0 asks for the size instead
        std::string small(expected, '#');
        // Clearing the error first ensures the check below sees the error set by this call, not
        // one left over from an earlier call.
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.wide.c_str(), c.wide_len, small.data(), expected - 1,
                                      nullptr, nullptr),
                  0);
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        // A failed conversion leaves the buffer untouched, not even a partial prefix.
        EXPECT_EQ(small, std::string(expected, '#'));
    }
}

using namespace std::string_literals;

// For example, "two bytes" turns U+00E9 into C3 A9 plus the terminator, so 3 bytes. A lone or
// reversed surrogate becomes U+FFFD (EF BF BD). A length of 1 cuts the pair after its high half,
// giving one U+FFFD and no terminator.
INSTANTIATE_TEST_SUITE_P(
    Cases, WideToUtf8,
    testing::Values(Conversion{"ascii", u"Global\\c_vorda_shm_ac_1a2b", -1, "Global\\c_vorda_shm_ac_1a2b\0"s},
                    Conversion{"counted, no terminator", u"abc", 2, "ab"},
                    Conversion{"counted with an inner NUL", u"a\0b"s, 3, "a\0b"s},
                    Conversion{"two bytes", u"\u00e9", -1, "\xC3\xA9\0"s},
                    Conversion{"three bytes", u"\u20AC\uFFFF", -1, "\xE2\x82\xAC\xEF\xBF\xBF\0"s},
                    Conversion{"surrogate pair", u"\U0001F600", -1, "\xF0\x9F\x98\x80\0"s},
                    Conversion{"highest pair", u"\U0010FFFF", -1, "\xF4\x8F\xBF\xBF\0"s},
                    Conversion{"lone high surrogate",
                               u"a\xD800"
                               "b",
                               -1,
                               "a\xEF\xBF\xBD"
                               "b\0"s},
                    Conversion{"lone low surrogate", u"\xDC00", -1, "\xEF\xBF\xBD\0"s},
                    Conversion{"pair in reverse", u"\xDE00\xD83D", -1, "\xEF\xBF\xBD\xEF\xBF\xBD\0"s},
                    Conversion{"pair cut by the length", u"\U0001F600", 1, "\xEF\xBF\xBD"},
                    Conversion{"empty string", u"", -1, "\0"s}),
    [](const testing::TestParamInfo<Conversion> &info) {
        // Parameter names may hold only letters, digits and underscores, so "two bytes" becomes
        // "two_bytes".
        std::string name;
        for (char ch : std::string(info.param.what))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// With WC_ERR_INVALID_CHARS, a lone surrogate fails the whole call instead of becoming U+FFFD. A
// whole pair still converts to 4 bytes plus the terminator.
TEST(WideCharToMultiByte, StrictModeRefusesLoneSurrogates) {
    char out[16];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, u"a\xD800", -1, out, 16, nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, u"\U0001F600", -1, out, 16, nullptr, nullptr), 5);
    EXPECT_EQ(std::string(out, 5), "\xF0\x9F\x98\x80\0"s);
}

TEST(WideCharToMultiByte, InvalidArguments) {
    char out[16];
    BOOL used = FALSE;
    struct Case {
        const char *what;
        UINT code_page;
        DWORD flags;
        LPCWSTR wide;
        int wide_len;
        char *out;
        int out_len;
        LPCCH default_char;
        LPBOOL used_default;
    } cases[] = {
        {"another code page", 0, 0, u"a", -1, out, 16, nullptr, nullptr},
        {"unknown flag", CP_UTF8, 0x1, u"a", -1, out, 16, nullptr, nullptr},
        {"null source", CP_UTF8, 0, nullptr, -1, out, 16, nullptr, nullptr},
        {"zero length", CP_UTF8, 0, u"a", 0, out, 16, nullptr, nullptr},
        {"length below -1", CP_UTF8, 0, u"a", -2, out, 16, nullptr, nullptr},
        {"null buffer with a size", CP_UTF8, 0, u"a", -1, nullptr, 16, nullptr, nullptr},
        {"negative buffer size", CP_UTF8, 0, u"a", -1, out, -1, nullptr, nullptr},
        {"default char", CP_UTF8, 0, u"a", -1, out, 16, "?", nullptr},
        {"used-default flag", CP_UTF8, 0, u"a", -1, out, 16, nullptr, &used},
    };
    // Each case differs from a valid call in one argument, and each must be refused. Presetting
    // errno to 21 checks that the failure does not touch errno.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 21;
        EXPECT_EQ(WideCharToMultiByte(c.code_page, c.flags, c.wide, c.wide_len, c.out, c.out_len,
                                      c.default_char, c.used_default),
                  0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(errno, 21);
    }
}

// A new thread starts at ERROR_SUCCESS. Its SetLastError does not reach the main thread's value.
TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ALREADY_EXISTS);
    DWORD seen_in_other = 1;
    std::thread t([&] {
        seen_in_other = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
    });
    t.join();
    EXPECT_EQ(seen_in_other, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

}  // namespace
