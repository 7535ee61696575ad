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
    // Measuring consumes a va_list, so it runs on a copy and leaves args for the writing call.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // An empty result or a formatting error yields an empty string.
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
    va_end(args);
    return out;
}
