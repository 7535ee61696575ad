#include "app/command_line.h"

#include "app/console_view.h"
#include "app/converter_info.h"
#include "app/form.h"
#include "app/interrupt.h"
#include "app/output.h"
#include "app/station.h"
#include "d2xx/backends.h"
#include "link/d2xx_unit.h"
#include "platform/text.h"
#include "sim/scenario.h"
#include "sim/sim_backend.h"
#include "trace/trace.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace app {

namespace {

// The trace's copy on stderr, written as every other line of the program.
TraceSink StderrSink() {
    return [](std::string_view line) {
        std::string text(line);
        text.push_back('\n');
        WriteOut(stderr, text);
        std::fflush(stderr);
    };
}

void PrintColumns(std::vector<std::string> columns) {
    // The last column, a note, only when there is one.
    if (!columns.empty() && columns.back().empty()) columns.pop_back();
    std::string line;
    for (const std::string& column : columns)
        line += (line.empty() ? "" : "\t") + platform::EscapeControls(column);
    WriteOut(stdout, line + "\n");
}

// Each converter's index in the whole list: with --serial or --port the backend
// counts only the chosen ones.
std::vector<uint32_t> ListIndices(uint32_t count) {
    std::vector<uint32_t> indices;
    const auto backend = d2xx::CurrentBackend();
    auto* chooser = dynamic_cast<d2xx::SelectingBackend*>(backend.get());
    if (chooser) {
        const std::vector<d2xx::PortInfo> all = chooser->inner()->Ports();
        for (size_t i = 0; i < all.size(); ++i)
            if (chooser->selection().Matches(all[i])) indices.push_back(uint32_t(i));
    }
    for (uint32_t i = uint32_t(indices.size()); i < count; ++i) indices.push_back(i);
    return indices;
}

// Why a converter could not be opened.
std::string OpenFailure(d2xx::FT_STATUS status) {
    if (status == kStatusRaised) return "FT_Open raised an exception";
    const std::string why = d2xx::LastOpenError();
    return why.empty() ? "FT_Open" + StatusText(status) : why;
}

// One line per converter: index, device type, device id, description, serial number,
// port, separated by tabs, and why it cannot be opened when it cannot. Each converter
// is opened briefly.
int ListConverters(const d2xx::Selection& selection) {
    PhaseScope scanning(Phase::Scanning);
    if (GetFTDeviceCount() != 0) return kExitSetup;
    const uint32_t count = DeviceCount.load();
    const auto backend = d2xx::CurrentBackend();
    const std::vector<d2xx::PortInfo> ports =
        backend ? backend->Ports() : std::vector<d2xx::PortInfo>{};
    const std::vector<uint32_t> indices = ListIndices(count);
    for (uint32_t i = 0; i < count; ++i) {
        const d2xx::PortInfo info = i < ports.size() ? ports[i] : d2xx::PortInfo{};
        const std::string index = std::to_string(indices[i]);
        const d2xx::FT_STATUS opened = Open_Link(static_cast<int32_t>(i));
        if (opened != 0) {
            PrintColumns({index, "(cannot open)", "", "", platform::ConverterText(info.serial),
                          info.port, OpenFailure(opened)});
            continue;
        }
        const ConverterInfo device = ReadConverterInfo();
        char hex[2][9];
        std::snprintf(hex[0], sizeof hex[0], "%08X", device.type);
        std::snprintf(hex[1], sizeof hex[1], "%08X", device.id);
        if (device.info_status == 0)
            PrintColumns({index, hex[0], hex[1], device.description, device.serial, info.port, ""});
        else
            PrintColumns({index, "(no device information)", "", "",
                          platform::ConverterText(info.serial), info.port, ""});
        Close_Link();
    }
    FlushStdout();
    if (count == 0) {
        if (selection.Empty()) {
            WriteOut(stderr, "No converter found\n");
        } else {
            WriteOut(stderr, "No device found\n");
            Fail(NotFoundText(selection));
        }
        return kExitNoDevice;
    }
    return kExitOk;
}

// Installs the backend the options ask for. Returns false after printing why not.
bool SelectBackend(const Options& options) {
    const std::string& name = options.backend_name;
    const bool sim = options.simulate > 0 || name == "sim";
    if (sim) {
        if (options.backend > 0 && name != "sim") {
            Fail("--simulate cannot be used with --backend=" + platform::Printable(name));
            return false;
        }
        if (options.scenario > 0 && options.scenario_file.empty()) {
            Fail("--simulate= needs a file name (or --simulate alone for the built-in board)");
            return false;
        }
        sim::Converters converters;
        try {
            converters = options.scenario > 0 ? sim::LoadScenarioFile(options.scenario_file)
                                              : sim::DefaultScenario();
        } catch (const std::exception& e) {
            Fail(e.what());
            return false;
        }
        d2xx::SetBackend(std::make_shared<sim::SimBackend>(std::move(converters)));
        return true;
    }
    if (options.scenario > 0) {
        Fail("a scenario file needs --simulate=FILE");
        return false;
    }
#ifdef _WIN32
    // No libftdi there: the vendor's library is the one real converter library.
    const bool known = name == "auto" || name == "vendor";
    const char* const choices = "auto, vendor or sim";
#else
    const bool known = name == "auto" || name == "libftdi" || name == "vendor";
    const char* const choices = "auto, libftdi, vendor or sim";
#endif
    if (!known) {
        Fail("unknown backend \"" + platform::Printable(name) + "\" (" + choices + ")");
        return false;
    }
    try {
        d2xx::SetBackend(d2xx::MakeRealBackend(name));
    } catch (const std::exception& e) {
        Fail(e.what());
        return false;
    }
    return true;
}

} // namespace

std::string NotFoundText(const d2xx::Selection& selection) {
    const auto backend = d2xx::CurrentBackend();
    auto* chooser = dynamic_cast<d2xx::SelectingBackend*>(backend.get());
    if (!chooser) return {};
    if (std::string why = chooser->Ambiguity(); !why.empty()) return why;
    if (!chooser->Ports().empty()) {
        const std::string why = chooser->LastOpenError();
        return "no board answered on the converter " + selection.Describe() +
               (why.empty() ? "" : " (" + why + ")");
    }
    std::string text = "no converter " + selection.Describe();
    const std::vector<d2xx::PortInfo> all = chooser->inner()->Ports();
    bool ports_known = false;
    for (const d2xx::PortInfo& info : all) ports_known = ports_known || !info.port.empty();
    if (!selection.port.empty() && !all.empty() && !ports_known)
        text += " (the " + chooser->Name() + " backend does not tell ports: choose by --serial)";
    else
        text += " (--list without --serial and --port shows every converter)";
    return text;
}

int Prepare(int argc, char** argv, Session& session) {
    Options& options = session.options;
    const std::string error = ParseOptions(argc, argv, options);
    if (!error.empty()) {
        Fail(error + " (see --help)");
        return kExitSetup;
    }
    if (options.help || options.help_all) {
        const std::string text = HelpText(argc > 0 ? argv[0] : kAppName, options.help_all);
        WriteOut(stdout, text);
        return kExitOk;
    }
    if (options.version) {
        WriteOut(stdout, std::string(kAppName) + " " + kVersion + "\n");
        return kExitOk;
    }
    if (const std::string station = CheckStationOptions(options); !station.empty()) {
        Fail(station);
        return kExitSetup;
    }
    if (!options.positional.empty()) {
        Fail("unexpected argument \"" + platform::Printable(options.positional.front()) +
             "\" (a scenario file is given as --simulate=FILE)");
        return kExitSetup;
    }
    // A value given twice would leave one of them unused.
    const std::pair<const char*, int> given[] = {
        {"simulate", options.simulate}, {"simulate", options.scenario},
        {"backend", options.backend},   {"screenshot", options.screenshot},
        {"serial", options.serial},     {"port", options.port},
    };
    for (const auto& [name, times] : given) {
        if (times > 1) {
            Fail(std::string("--") + name + " given twice");
            return kExitSetup;
        }
    }
    if (options.list && (options.init || options.boot || options.screenshot > 0)) {
        Fail("--list cannot be combined with --init, --boot or --screenshot");
        return kExitSetup;
    }

    session.selection = {options.serial_number, options.port_path};
    if (options.serial > 0 && session.selection.serial.empty()) {
        Fail("--serial needs a serial number (see --list)");
        return kExitSetup;
    }
    if (options.port > 0 && !d2xx::IsUsbPath(session.selection.port)) {
        Fail("--port=" + platform::Printable(options.port_path) +
             ": expected a USB port such as 1-3.2, as --list shows it");
        return kExitSetup;
    }

    if (options.trace) SetTraceSink(TeeTraceSink(SyslogTraceSink(), StderrSink()));
    if (!SelectBackend(options)) return kExitSetup;
    // The scan then sees the chosen converters only, and passes over the others without
    // opening them.
    if (!session.selection.Empty())
        d2xx::SetBackend(
            std::make_shared<d2xx::SelectingBackend>(d2xx::CurrentBackend(), session.selection));
    const auto in_use = d2xx::CurrentBackend();
    session.backend_name = in_use ? in_use->Name() : "none";
    return -1;
}

int RunWithoutWindow(const Session& session) {
    const Options& options = session.options;
    platform::InstallUiHooks(HeadlessHooks());
    if (options.list) {
        // stdout keeps one line per converter; which backend found them goes to stderr.
        WriteOut(stderr, "backend: " + session.backend_name + "\n");
        return ListConverters(session.selection);
    }
    if (options.screenshot > 0) {
        Fail("--screenshot needs a display (run it under xvfb-run)");
        return kExitSetup;
    }
    if (StationWanted(options)) return RunStation(session);
    if (!options.init && !options.boot)
        WriteOut(stderr, "No display: running Init without the window.\n");
    ConsoleView view;
    Form form(view);
    const int code = RunButtons(form, options.boot);
    if (code == kExitNoDevice && !session.selection.Empty()) Fail(NotFoundText(session.selection));
    if (form.RequestClose()) form.Closing();
    return code;
}

int Run(int& argc, char** argv, WindowStart start) {
    // A first look, mistakes aside: whether the window is wanted decides whether the
    // toolkit starts at all.
    Options look;
    ParseOptions(argc, argv, look);
    if (start && look.WindowWanted() && HasDisplay(look.platform)) return start(argc, argv);
    Session session;
    const int code = Prepare(argc, argv, session);
    if (code >= 0) return code;
    return RunWithoutWindow(session);
}

} // namespace app
