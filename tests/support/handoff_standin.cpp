// A stand-in upload tool: writes what it was given to the file OUT, as hex bytes, one
// line for each argument ("arg 616263") and for each R62_ variable of its environment
// ("R62_SERIAL 52..."), then waits SLEEP_MS and exits with CODE.
// Usage: r62_handoff_standin OUT CODE [SLEEP_MS] [ARG...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifndef _WIN32
extern char** environ;
#endif

namespace {

std::string Hex(const char* text) {
    std::string out;
    char two[3];
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        std::snprintf(two, sizeof two, "%02x", *p);
        out += two;
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) return 101;
    for (int i = 1; i < argc; ++i) std::fprintf(out, "arg %s\n", Hex(argv[i]).c_str());
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "R62_", 4) != 0) continue;
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        std::fprintf(out, "%.*s %s\n", int(eq - *e), *e, Hex(eq + 1).c_str());
    }
    std::fclose(out);
    if (argc > 3) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    return std::atoi(argv[2]);
}
