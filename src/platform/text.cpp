// UTF-16 -> UTF-8 for kernel names.
//
// WideCharToMultiByte knows CP_UTF8 only. A lone surrogate becomes U+FFFD, or fails the call with
// ERROR_NO_UNICODE_TRANSLATION under WC_ERR_INVALID_CHARS. Nothing is written to a buffer that
// turns out too small.
#include "platform/internal.h"

#include <climits>

namespace win {
namespace detail {

namespace {

constexpr char32_t replacement = 0xFFFD;

bool high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Calls emit(byte) for the UTF-8 form of wide[0, n); false at a lone surrogate when strict.
template <typename Emit>
bool encode_utf8(const WCHAR *wide, size_t n, bool strict, Emit &&emit) {
    for (size_t i = 0; i < n; ++i) {
        char32_t c = wide[i];
        if (high_surrogate(c) && i + 1 < n && low_surrogate(wide[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t{wide[i + 1]} - 0xDC00);
            ++i;
        } else if (high_surrogate(c) || low_surrogate(c)) {
            if (strict) return false;
            c = replacement;
        }
        if (c < 0x80) {
            emit(c);
        } else if (c < 0x800) {
            emit(0xC0 | (c >> 6));
            emit(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            emit(0xE0 | (c >> 12));
            emit(0x80 | ((c >> 6) & 0x3F));
            emit(0x80 | (c & 0x3F));
        } else {
            emit(0xF0 | (c >> 18));
            emit(0x80 | ((c >> 12) & 0x3F));
            emit(0x80 | ((c >> 6) & 0x3F));
            emit(0x80 | (c & 0x3F));
        }
    }
    return true;
}

}  // namespace

}  // namespace detail

using namespace detail;

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_len, LPSTR out, int out_len,
                        LPCCH default_char, LPBOOL used_default) {
    return guarded(0, [&]() -> int {
        if (code_page != CP_UTF8 || (flags & ~WC_ERR_INVALID_CHARS) != 0 || default_char != nullptr ||
            used_default != nullptr || wide == nullptr || wide_len == 0 || wide_len < -1 || out_len < 0 ||
            (out_len > 0 && out == nullptr)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        size_t n = 0;
        if (wide_len == -1) {
            while (wide[n] != 0) ++n;
            ++n;  // the terminator is converted too
        } else {
            n = static_cast<size_t>(wide_len);
        }
        bool strict = (flags & WC_ERR_INVALID_CHARS) != 0;
        size_t needed = 0;
        if (!encode_utf8(wide, n, strict, [&](char32_t) { ++needed; })) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        if (needed > INT_MAX) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (out_len == 0) return static_cast<int>(needed);
        if (needed > static_cast<size_t>(out_len)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        size_t at = 0;
        encode_utf8(wide, n, strict, [&](char32_t byte) { out[at++] = static_cast<char>(byte); });
        return static_cast<int>(needed);
    });
}

}  // namespace win
