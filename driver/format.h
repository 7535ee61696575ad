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

// Each byte in decimal followed by "-": 10, 0, 255 give "10-0-255-".
inline std::string ByteDump(const unsigned char* bytes, size_t count) {
    std::string out(count * 4, '\0'); // at most "255-" a byte
    char* p = out.data();
    for (size_t i = 0; i < count; ++i) {
        const unsigned v = bytes[i];
        if (v >= 100) *p++ = char('0' + v / 100);
        if (v >= 10) *p++ = char('0' + v / 10 % 10);
        *p++ = char('0' + v % 10);
        *p++ = '-';
    }
    out.resize(size_t(p - out.data()));
    return out;
}
