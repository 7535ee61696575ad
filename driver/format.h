// printf-style formatting into a std::string, for trace lines.
#pragma once

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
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

// Each byte's text in a dump, "255-" at most, and its length.
struct DumpedByte {
    char text[4];
    unsigned char size;
};
inline constexpr auto kDumpedBytes = [] {
    std::array<DumpedByte, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        DumpedByte& d = table[v];
        if (v >= 100) d.text[d.size++] = char('0' + v / 100);
        if (v >= 10) d.text[d.size++] = char('0' + v / 10 % 10);
        d.text[d.size++] = char('0' + v % 10);
        d.text[d.size++] = '-';
    }
    return table;
}();

// Appends each byte in decimal followed by "-": 10, 0, 255 give "10-0-255-".
inline void AppendByteDump(std::string& out, const unsigned char* bytes, size_t count) {
    out.reserve(out.size() + count * 4);
    char piece[4096];
    for (size_t i = 0; i < count;) {
        const size_t n = std::min(count - i, sizeof piece / 4);
        char* p = piece;
        for (const unsigned char* b = bytes + i; b != bytes + i + n; ++b) {
            std::memcpy(p, kDumpedBytes[*b].text, 4);
            p += kDumpedBytes[*b].size;
        }
        out.append(piece, size_t(p - piece));
        i += n;
    }
}

inline std::string ByteDump(const unsigned char* bytes, size_t count) {
    std::string out;
    AppendByteDump(out, bytes, count);
    return out;
}
