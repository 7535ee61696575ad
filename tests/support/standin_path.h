// Where the stand-in upload tool is: beside the test program.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

// Starts from the running program's own file and not from the working directory, so tests find the
// tool wherever they are started. The macro R62_HANDOFF_STANDIN must be a string literal or path
// naming it.
inline std::string StandinPath() {
#ifdef _WIN32
    wchar_t self[4096];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, 4096);
    const std::filesystem::path dir = std::filesystem::path(std::wstring(self, n)).parent_path();
#else
    const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
    return (dir / R62_HANDOFF_STANDIN).string();
}

// What the stand-in wrote: its arguments in order, and its R62_ variables, as bytes.
struct StandinSaw {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

// Two digits make one byte: "4a6f" gives "Jo". An odd last digit is dropped, and a pair that does
// not start as a number makes std::stoi throw.
inline std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// A file that cannot be opened gives an empty result. A name that comes twice keeps its last
// value, except "arg", which adds to the list.
inline StandinSaw ReadStandin(const std::filesystem::path& file) {
    StandinSaw saw;
    std::ifstream in(file, std::ios::binary);
    std::string name, hex;
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        name = line.substr(0, space);
        hex = space == std::string::npos ? "" : line.substr(space + 1);
        if (name == "arg")
            saw.args.push_back(Unhex(hex));
        else
            saw.env[name] = Unhex(hex);
    }
    return saw;
}
