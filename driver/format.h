// printf-style formatting into a std::string, for trace lines.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline std::string
StrFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
    va_end(args);
    return out;
}

// Appends each byte in decimal followed by "-": 10, 0, 255 give "10-0-255-".
inline void AppendByteDump(std::string& out, const unsigned char* bytes, size_t count) {
    out.reserve(out.size() + count * 4); // at most "255-" a byte
    char piece[1024];
    size_t i = 0;
    while (i < count) {
        char* p = piece;
        for (; i < count && p + 4 <= piece + sizeof piece; ++i) {
            const unsigned v = bytes[i];
            if (v >= 100) *p++ = char('0' + v / 100);
            if (v >= 10) *p++ = char('0' + v / 10 % 10);
            *p++ = char('0' + v % 10);
            *p++ = '-';
        }
        out.append(piece, size_t(p - piece));
    }
}

inline std::string ByteDump(const unsigned char* bytes, size_t count) {
    std::string out;
    AppendByteDump(out, bytes, count);
    return out;
}
