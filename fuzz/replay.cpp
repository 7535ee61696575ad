// Shows what board or Wi-Fi scripts do: each operation, the trace, then the results and
// the frames the board received. For looking into what a fuzz target found.
//
//   fuzz_replay board|wifi FILE...
#include "fuzz/script_run.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "";
    if (argc < 3 || (kind != "board" && kind != "wifi")) {
        std::fprintf(stderr, "usage: fuzz_replay board|wifi FILE...\n");
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // a broken promise ends the process
    const TraceSink print = [](std::string_view line) {
        std::printf("%.*s\n", int(line.size()), line.data());
    };
    for (int i = 2; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "fuzz_replay: cannot read %s\n", argv[i]);
            return 1;
        }
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
        std::printf("# %s\n", argv[i]);
        const fuzz::Outcome out = kind == "board"
                                      ? fuzz::RunBoardScript(data.data(), data.size(), print)
                                      : fuzz::RunWifiScript(data.data(), data.size(), print);
        std::printf("results:");
        for (int32_t r : out.results) std::printf(" %d", r);
        std::printf("\nboard type %d, matrix %dx%d, option flags %02X", out.board_type,
                    out.matrix_dim1, out.matrix_dim2, out.option_flags);
        std::printf("\nframes: %s\n", fuzz::FramesHex(out.frames).c_str());
    }
    return 0;
}
