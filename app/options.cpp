#include "app/options.h"

#include "platform/text.h"

#include <cstdlib>
#include <cstring>

namespace app {

namespace {

const char* const kDescription =
    "Finds an R62 board behind an FTDI USB serial converter, shows what it reports and\n"
    "switches it into its firmware upload mode.\n"
    "\n"
    "Without --init, --boot or --list the window opens; with no display (no DISPLAY or\n"
    "WAYLAND_DISPLAY) the Init sequence runs headless instead. A display that is set\n"
    "but cannot be opened is an error (exit code 1). --serial and --port choose the\n"
    "converter; the others are left alone.\n"
    "Headless runs print each memo line on stdout and each message on stderr.\n"
    "Qt's own options, such as -style fusion or -platform xcb, are accepted too.\n"
    "Exit codes: 0 done, 1 usage or set-up error, 2 no device found (--list: no\n"
    "converter), 3 device not compatible, 4 upload mode refused or failed, 5 the\n"
    "command after -- failed or timed out, 6 --wait: some boards did not reach\n"
    "what was asked.\n";

const char* const kOptionsHelp =
    "Options:\n"
    "  -h, --help           Displays help on commandline options.\n"
    "  --help-all           Displays help including Qt specific options.\n"
    "  -v, --version        Displays version information.\n"
    "  --simulate           --simulate[=SCENARIO]: use simulated converters, one R62\n"
    "                       board or those of the scenario file SCENARIO.\n"
#ifdef _WIN32
    "  --backend <NAME>     Converter library: auto (the vendor's ftd2xx.dll), vendor\n"
    "                       or sim.\n"
#else
    "  --backend <NAME>     Converter library: auto (vendor library, else libftdi),\n"
    "                       libftdi, vendor or sim.\n"
#endif
    "  --serial <S>         Use only the converter with this serial number (see\n"
    "                       --list).\n"
    "  --port <BUS-PORT>    Use only the converter on this USB port, such as 1-3.2\n"
    "                       (see --list).\n"
    "  --list               List the converters (index, type, id, description,\n"
    "                       serial number, port) and exit.\n"
    "  --init               Run Init without the window.\n"
    "  --boot               Run Init, then \"-> Boot\", without the window.\n"
    "  --trace              Copy the debug trace to stderr as well.\n"
    "  --json               With --list, --init or --boot: JSON Lines on stdout, an\n"
    "                       event per line and box, then the result (see\n"
    "                       docs/results.md).\n"
    "  --record <FILE>      Append the attempt and the result to FILE, one JSON line\n"
    "                       each (default: $R62_RECORD when set).\n"
    "  --station <NAME>     The station named in the result (default: the host\n"
    "                       name).\n"
    "  --screenshot <FILE>  Show the window, run Init (and \"-> Boot\" with --boot),\n"
    "                       save a picture of the window to FILE and exit. Needs a\n"
    "                       display.\n"
    "  --wait               With --init or --boot: a station loop. Takes a board\n"
    "                       attached at start, then each converter plugged in, one\n"
    "                       after the other, and waits for each to be pulled out\n"
    "                       before the next; Ctrl+C ends it.\n"
    "  --count <N>          With --wait: stop after N boards.\n"
    "  --then-timeout <SECONDS>  With a command after --: end the command when it\n"
    "                       has run this long (default: no limit).\n"
    "  -- COMMAND [ARG...]  With --boot: run COMMAND, not through a shell, once the\n"
    "                       board is in upload mode and closed, with the board in\n"
    "                       R62_SERIAL, R62_PORT, R62_SERIAL_DEVICE, R62_DESCRIPTION,\n"
    "                       R62_FIRMWARE, R62_STATION, R62_BOARD and R62_RUN_ID.\n";

const char* const kQtOptionsHelp =
    "\n"
    "Qt options, for the window (runs without the window accept them and pass them\n"
    "over; -platform offscreen or minimal means no display):\n"
    "  -platform <NAME>             Platform plugin: xcb, wayland, offscreen, ...\n"
    "  -platformpluginpath <PATH>   Where to look for platform plugins.\n"
    "  -platformtheme <NAME>        Platform theme.\n"
    "  -plugin <NAME>               An extra plugin to load, such as evdevtouch.\n"
    "  -style <STYLE>               Widget style, such as fusion.\n"
    "  -stylesheet <FILE>           Style sheet of the window.\n"
    "  -qwindowgeometry <GEOMETRY>  Place and size of the window.\n"
    "  -qwindowicon <FILE>          Icon of the window.\n"
    "  -qwindowtitle <TITLE>        Title of the window.\n"
    "  -session <ID>                Session to restore.\n"
    "  -reverse                     Right-to-left layout.\n"
    "  -widgetcount                 Prints how many widgets were left at the end.\n"
    "  On X11 also -display <DISPLAY>, -geometry <GEOMETRY>, -title <TITLE>,\n"
    "  -name <NAME>, -icon <FILE>, -sync, -nograb and -dograb.\n";

// Qt's options that runs without the window pass over, without their leading dash.
const char* const kQtWithValue[] = {
    "platform",   "platformpluginpath", "platformtheme", "plugin",       "style",
    "stylesheet", "qwindowgeometry",    "qwindowicon",   "qwindowtitle", "session"};
const char* const kQtFlags[] = {"reverse", "widgetcount", "testability"};

bool In(const char* const* begin, const char* const* end, const std::string& name) {
    for (const char* const* p = begin; p != end; ++p)
        if (name == *p) return true;
    return false;
}

// How many arguments from argv[i] on are one Qt option; 0 when argv[i] is none.
int QtOption(int argc, const char* const* argv, int i, Options& out) {
    std::string arg = argv[i];
    // Qt reads "--style" as "-style".
    if (arg.rfind("--", 0) == 0) arg.erase(0, 1);
    if (arg.size() < 2 || arg[0] != '-') return 0;
    std::string name = arg.substr(1);
    const size_t eq = name.find('=');
    if (eq != std::string::npos) {
        const std::string head = name.substr(0, eq);
        if (head == "style" || head == "stylesheet" || head == "qmljsdebugger") return 1;
        return 0;
    }
    if (In(std::begin(kQtFlags), std::end(kQtFlags), name)) return 1;
    if (!In(std::begin(kQtWithValue), std::end(kQtWithValue), name)) return 0;
    if (i + 1 >= argc) return 1;
    if (name == "platform") out.platform = argv[i + 1];
    return 2;
}

// One of our options: a flag, or a count of the times it was given with the value it
// was given last.
struct OwnOption {
    const char* name;
    bool Options::*flag;
    int Options::*times;
    std::string Options::*value;
};

const OwnOption kOwn[] = {
    {"help", &Options::help, nullptr, nullptr},
    {"help-all", &Options::help_all, nullptr, nullptr},
    {"version", &Options::version, nullptr, nullptr},
    {"simulate", nullptr, &Options::simulate, nullptr},
    {"scenario", nullptr, &Options::scenario, &Options::scenario_file},
    {"backend", nullptr, &Options::backend, &Options::backend_name},
    {"serial", nullptr, &Options::serial, &Options::serial_number},
    {"port", nullptr, &Options::port, &Options::port_path},
    {"list", &Options::list, nullptr, nullptr},
    {"init", &Options::init, nullptr, nullptr},
    {"boot", &Options::boot, nullptr, nullptr},
    {"trace", &Options::trace, nullptr, nullptr},
    {"screenshot", nullptr, &Options::screenshot, &Options::screenshot_file},
    {"wait", &Options::wait, nullptr, nullptr},
    {"count", nullptr, &Options::count, &Options::count_value},
    {"then-timeout", nullptr, &Options::then_timeout, &Options::then_timeout_value},
    {"json", &Options::json, nullptr, nullptr},
    {"record", nullptr, &Options::record, &Options::record_file},
    {"station", nullptr, &Options::station, &Options::station_name},
};

void Set(Options& out, const OwnOption& option, const std::string& value) {
    if (option.flag) out.*option.flag = true;
    if (option.times) ++(out.*option.times);
    if (option.value) out.*option.value = value;
}

} // namespace

bool Options::WindowWanted() const {
    return !(help || help_all || version || list || ((init || boot) && screenshot == 0) || wait ||
             count > 0 || then_timeout > 0 || !command.empty() || json || record > 0 ||
             station > 0);
}

std::string ParseOptions(int argc, const char* const* argv, Options& out) {
    std::string error;
    std::vector<std::string> unknown;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options) {
            // The hand-off command and its arguments.
            out.command.push_back(arg);
            continue;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            out.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options = false;
            continue;
        }
        if (const int taken = QtOption(argc, argv, i, out)) {
            i += taken - 1;
            continue;
        }
        if (arg[1] != '-') {
            // Single-letter options, which may be run together.
            for (const char c : arg.substr(1)) {
                if (c == 'h' || c == '?')
                    out.help = true;
                else if (c == 'v')
                    out.version = true;
                else
                    unknown.push_back(platform::Printable(std::string(1, c)));
            }
            continue;
        }
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(2, eq == std::string::npos ? eq : eq - 2);
        const OwnOption* own = nullptr;
        for (const OwnOption& o : kOwn)
            if (name == o.name) own = &o;
        if (!own) {
            unknown.push_back(platform::Printable(name));
            continue;
        }
        if (own->times == &Options::simulate && eq != std::string::npos) {
            // --simulate=FILE
            ++out.simulate;
            ++out.scenario;
            out.scenario_file = arg.substr(eq + 1);
        } else if (!own->value) {
            if (eq != std::string::npos)
                error = "Unexpected value after '--" + name + "'.";
            else
                Set(out, *own, {});
        } else if (eq != std::string::npos) {
            Set(out, *own, arg.substr(eq + 1));
        } else if (i + 1 < argc && !(argv[i + 1][0] == '-' && argv[i + 1][1] != 0)) {
            Set(out, *own, argv[++i]);
        } else {
            // The next argument is an option, not this one's value.
            error = "Missing value after '--" + name + "'.";
        }
    }
    if (!error.empty()) return error;
    if (unknown.size() == 1) return "Unknown option '" + unknown[0] + "'.";
    if (unknown.size() > 1) {
        std::string text = "Unknown options: ";
        for (size_t i = 0; i < unknown.size(); ++i) text += (i ? ", " : "") + unknown[i];
        return text + ".";
    }
    return {};
}

std::string HelpText(const std::string& program, bool all) {
    return "Usage: " + program + " [options]\n" + kDescription + "\n" + kOptionsHelp +
           (all ? kQtOptionsHelp : "");
}

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

#ifndef _WIN32
namespace {

bool StartsWith(const std::string& text, const char* head) {
    return text.rfind(head, 0) == 0;
}

} // namespace

bool HasDisplay(const std::string& platform_option) {
    const std::string qpa = platform_option.empty() ? Env("QT_QPA_PLATFORM") : platform_option;
    if (StartsWith(qpa, "offscreen") || StartsWith(qpa, "minimal")) return false;
    if (!qpa.empty() && !StartsWith(qpa, "xcb") && !StartsWith(qpa, "wayland")) return true;
    return !Env("DISPLAY").empty() || !Env("WAYLAND_DISPLAY").empty();
}
#endif

std::string DisplaySettings(const std::string& platform_option) {
    std::string parts;
    auto add = [&parts](const std::string& part) { parts += (parts.empty() ? "" : ", ") + part; };
    if (!platform_option.empty()) add("-platform " + platform_option);
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const std::string value = Env(name);
        if (value.empty() || (!platform_option.empty() && name[0] == 'Q')) continue;
        add(std::string(name) + "=" + value);
    }
    return parts.empty() ? "no DISPLAY or WAYLAND_DISPLAY" : parts;
}

} // namespace app
