// The command line's options, read without a toolkit.
#pragma once

#include <string>
#include <vector>

namespace app {

struct Options {
    bool help = false;
    bool help_all = false;
    bool version = false;
    int simulate = 0; // times --simulate was given, with or without a file
    int scenario = 0; // times a scenario file was given
    std::string scenario_file;
    int backend = 0;
    std::string backend_name = "auto";
    int serial = 0;
    std::string serial_number;
    int port = 0;
    std::string port_path;
    bool list = false;
    bool init = false;
    bool boot = false;
    bool trace = false;
    int screenshot = 0;
    std::string screenshot_file;
    // The station loop and the hand-off command (app/station.h).
    bool wait = false;
    int count = 0;
    std::string count_value;
    int then_timeout = 0;
    std::string then_timeout_value;
    std::vector<std::string> command; // after "--"
    // JSON Lines on stdout, the record to append to, the station's name.
    bool json = false;
    int record = 0;
    std::string record_file;
    int station = 0;
    std::string station_name;
    // Qt's -platform NAME, when given.
    std::string platform;
    std::vector<std::string> positional;

    // Whether the window is asked for: not for help, version, --list, --init and --boot
    // without --screenshot, nor with --json, --record or --station (which need them).
    bool WindowWanted() const;
};

// Reads argv[1..]. Qt's own options are passed over (see QtOptionsHelp). Returns the
// usage error, such as "Unknown option 'x'.", or an empty text; `out` holds what was
// read either way.
std::string ParseOptions(int argc, const char* const* argv, Options& out);

// --help, with the program's name as it was called; --help-all adds Qt's options.
std::string HelpText(const std::string& program, bool all);

// Whether a window can be shown: an X11 or Wayland display, or a platform plugin the
// user chose (by -platform, else QT_QPA_PLATFORM) that is not a headless one. A plugin
// for X11 or Wayland needs its display as well. On Windows: the program runs on a
// desktop the user sees (not as a service).
bool HasDisplay(const std::string& platform_option);
// The platform and display settings in force, for a message.
std::string DisplaySettings(const std::string& platform_option);

} // namespace app
