#include "app/command_line.h"

#include "app/console_view.h"
#include "app/converter_info.h"
#include "app/form.h"
#include "app/interrupt.h"
#include "app/output.h"
#include "app/report.h"
#include "app/serial_port.h"
#include "app/station.h"
#include "d2xx/backends.h"
#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/text.h"
#include "sim/scenario.h"
#include "sim/sim_backend.h"
#include "trace/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

void SetOutcome(Outcome outcome) {
    UpdateResult([outcome](Result& r) { r.outcome = outcome; });
}

// Who holds the converter, as the backend or the scan's last error box said it; empty
// when nobody was named.
std::string Holder() {
    const char* const held = " is in use by ";
    const std::string why = d2xx::LastOpenError();
    if (why.find(held) != std::string::npos) return why;
    const std::string box = LastLinkFailure().text;
    const size_t line = box.find('\n');
    if (line != std::string::npos && box.find(held, line) != std::string::npos)
        return box.substr(line + 1);
    return {};
}

// Which case of "No device found" it was.
Outcome NotFoundOutcome(const d2xx::Selection& selection, uint32_t count) {
    const bool held = !Holder().empty();
    const auto backend = d2xx::CurrentBackend();
    auto* chooser = dynamic_cast<d2xx::SelectingBackend*>(backend.get());
    if (!chooser) {
        if (count == 0) return Outcome::NoConverter;
        return held ? Outcome::ConverterHeld : Outcome::NoBoard;
    }
    const std::vector<d2xx::PortInfo> all = chooser->inner()->Ports();
    if (!selection.serial.empty()) {
        size_t same = 0;
        for (const d2xx::PortInfo& info : all) same += info.serial == selection.serial;
        // With --port as well, the port tells them apart.
        if (same > 1 && selection.port.empty()) return Outcome::SerialDuplicated;
        if (!chooser->Ambiguity().empty()) return Outcome::SerialAmbiguous;
    }
    if (!chooser->Ports().empty()) return held ? Outcome::ConverterHeld : Outcome::NoBoard;
    if (selection.serial.empty()) return Outcome::PortNotFound;
    const d2xx::Selection serial_only{selection.serial, {}};
    for (const d2xx::PortInfo& info : all)
        if (serial_only.Matches(info)) return Outcome::PortNotFound;
    return Outcome::SerialNotFound;
}

// The last converter call that failed, as the result names it.
std::optional<CallFailure> FailedCall() {
    const LinkFailure failure = LastLinkFailure();
    if (failure.call.empty()) return std::nullopt;
    std::string text = failure.status == kStatusRaised ? std::string("raised an exception")
                                                       : StatusText(failure.status);
    if (text.rfind(" - ", 0) == 0) text.erase(0, 3);
    if (text.rfind(" ", 0) == 0) text.erase(0, 1);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return CallFailure{failure.call, failure.status, text};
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
    if (GetFTDeviceCount() != 0) {
        SetOutcome(Outcome::Failed);
        return kExitSetup;
    }
    const uint32_t count = DeviceCount.load();
    const auto backend = d2xx::CurrentBackend();
    const std::vector<d2xx::PortInfo> ports =
        backend ? backend->Ports() : std::vector<d2xx::PortInfo>{};
    const std::vector<uint32_t> indices = ListIndices(count);
    for (uint32_t i = 0; i < count; ++i) {
        const d2xx::PortInfo info = i < ports.size() ? ports[i] : d2xx::PortInfo{};
        const std::string index = std::to_string(indices[i]);
        const d2xx::FT_STATUS opened = Open_Link(static_cast<int32_t>(i));
        const bool json = JsonMode();
        nlohmann::ordered_json event = {{"type", "converter"},
                                        {"index", indices[i]},
                                        {"serial", platform::ConverterText(info.serial)},
                                        {"usb_port", info.port.empty()
                                                         ? nlohmann::ordered_json(nullptr)
                                                         : nlohmann::ordered_json(info.port)}};
        if (opened != 0) {
            if (json) {
                event["opened"] = false;
                event["why"] = OpenFailure(opened);
                EmitEvent(event);
                continue;
            }
            PrintColumns({index, "(cannot open)", "", "", platform::ConverterText(info.serial),
                          info.port, OpenFailure(opened)});
            continue;
        }
        const ConverterInfo device = ReadConverterInfo();
        char hex[2][9];
        std::snprintf(hex[0], sizeof hex[0], "%08X", device.type);
        std::snprintf(hex[1], sizeof hex[1], "%08X", device.id);
        if (json) {
            event["opened"] = true;
            event["why"] = nullptr;
            if (device.info_status == 0) {
                event["device_type"] = device.type;
                event["device_type_name"] = DeviceTypeName(device.type);
                event["vendor_id"] = device.id >> 16;
                event["product_id"] = device.id & 0xFFFF;
                event["description"] = device.description;
                event["serial"] = device.serial;
            }
            EmitEvent(event);
        } else if (device.info_status == 0)
            PrintColumns({index, hex[0], hex[1], device.description, device.serial, info.port, ""});
        else
            PrintColumns({index, "(no device information)", "", "",
                          platform::ConverterText(info.serial), info.port, ""});
        Close_Link();
    }
    FlushStdout();
    UpdateResult([count](Result& r) { r.converter_count = count; });
    SetOutcome(count == 0 ? NotFoundOutcome(selection, count) : Outcome::Listed);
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
            SetOutcome(Outcome::ScenarioError);
            Fail(e.what());
            return false;
        }
        auto sim = std::make_shared<sim::SimBackend>(std::move(converters));
        // For tests of whole runs: which calls a run made, even one that was killed.
        if (const char* log = std::getenv("R62_SIM_CALL_LOG");
            log && *log && !sim->LogCallsTo(log)) {
            Fail(std::string("R62_SIM_CALL_LOG: cannot open ") + platform::Printable(log));
            return false;
        }
        d2xx::SetBackend(sim);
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
        SetOutcome(Outcome::LibraryMissing);
        Fail(e.what());
        return false;
    }
    return true;
}

// What the form and the driver know of the converter and the board.
void Gather(Result& r, const Form& form) {
    const int32_t index = form.LastIndex();
    const auto backend = d2xx::CurrentBackend();
    const std::vector<d2xx::PortInfo> ports =
        backend ? backend->Ports() : std::vector<d2xx::PortInfo>{};
    std::optional<size_t> at;
    if (index >= 0)
        at = size_t(index);
    else if (dynamic_cast<d2xx::SelectingBackend*>(backend.get()) && ports.size() == 1)
        at = 0; // the one converter chosen, though no board answered on it
    if (!at) return;
    ConverterResult c;
    const std::vector<uint32_t> whole =
        ListIndices(std::max<uint32_t>(DeviceCount.load(), uint32_t(ports.size())));
    if (*at < whole.size()) c.index = whole[*at];
    if (*at < ports.size()) {
        c.serial = platform::ConverterText(ports[*at].serial);
        if (!ports[*at].port.empty()) c.usb_port = ports[*at].port;
    }
    if (const auto& info = form.LastConverter(); info && info->info_status == 0) {
        c.device_type = info->type;
        c.device_id = info->id;
        c.description = info->description;
        c.serial = info->serial;
    }
    c.driver_version = form.LastDriverVersion();
    r.converter = c;
    const TVAZEZ8* driver = BoardDriver.load();
    if (form.LastInit() != InitOutcome::Ok || !driver) return;
    BoardResult b;
    if (form.LastFirmware() > 0) b.firmware = form.LastFirmware();
    if (driver->FpgaVersion > 0) b.fpga = driver->FpgaVersion;
    b.board_type = driver->BoardType;
    b.matrix_dim1 = driver->MatrixDim1;
    b.matrix_dim2 = driver->MatrixDim2;
    r.board = b;
}

// The outcome of the runs without the window, which the exit code lumps together.
void Classify(Result& r, int code, const Form& form, const d2xx::Selection& selection) {
    Gather(r, form);
    switch (code) {
    case kExitOk:
        r.outcome = form.LastUpload() == 1 ? Outcome::UploadMode : Outcome::Identified;
        // Known from now on, even to a signal that ends the run before the serial port
        // is known.
        if (r.outcome == Outcome::UploadMode) r.hand_off = HandOff{};
        break;
    case kExitNoDevice:
        r.outcome = NotFoundOutcome(selection, DeviceCount.load());
        break;
    case kExitNotCompatible:
        r.outcome = Holder().empty() ? Outcome::NotCompatible : Outcome::ConverterHeld;
        break;
    case kExitUpload:
        r.outcome = form.LastUpload() == -1   ? Outcome::RequestNotSent
                    : form.LastUpload() == -2 ? Outcome::NoAnswer
                                              : Outcome::BadAnswer;
        break;
    default:
        r.outcome = Outcome::Failed;
    }
    if (r.outcome == Outcome::ConverterHeld) r.holder = Holder();
    if (code != kExitOk) r.failed_call = FailedCall();
}

} // namespace

int Prepare(int argc, char** argv, Session& session) {
    Options& options = session.options;
    const std::string error = ParseOptions(argc, argv, options);
    // Every set-up failure below is a usage error unless it says otherwise.
    SetOutcome(Outcome::UsageError);
    SetJsonMode(options.json);
    SetMode(options.list ? "list" : options.boot ? "boot" : "init");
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
        {"record", options.record},     {"station", options.station},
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
    const bool headless_mode =
        (options.list || options.init || options.boot) && !options.screenshot;
    if ((options.json || options.record > 0 || options.station > 0) && !headless_mode) {
        Fail("--json, --record and --station need --list, --init or --boot (without "
             "--screenshot)");
        return kExitSetup;
    }
    if (options.station > 0) {
        if (options.station_name.empty()) {
            Fail("--station needs a name");
            return kExitSetup;
        }
        SetStation(options.station_name);
    }
    if (options.record > 0 && options.record_file.empty()) {
        Fail("--record needs a file name");
        return kExitSetup;
    }
    // The record is had before any converter is touched: a run that could not keep its
    // result does nothing. R62_RECORD counts for --list, --init and --boot without the
    // window; the window's programs, which read these options too, never open it.
    const char* const record_variable = std::getenv("R62_RECORD");
    const std::string record = options.record > 0                 ? options.record_file
                               : record_variable && headless_mode ? record_variable
                                                                  : "";
    // A station's boards and the command after -- have no result of their own yet: rather
    // than a record that leaves them out, the run is refused.
    if ((options.json || !record.empty()) && (options.wait || !options.command.empty())) {
        SetOutcome(Outcome::UsageError);
        Fail("--json, --record and R62_RECORD do not go with --wait or a command after --");
        return kExitSetup;
    }
    if (!record.empty()) {
        if (const std::string why = OpenRecord(record); !why.empty()) {
            SetOutcome(Outcome::RecordError);
            Fail("record " + platform::Printable(record) + ": cannot be opened: " + why +
                 "; nothing was done");
            return kExitSetup;
        }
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
    SetBackendName(session.backend_name);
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
    const bool reporting = JsonMode() || RecordOpen();
    bool attempt_failed = false;
    const int code = RunButtons(form, options.boot, [&] {
        if (!reporting) return true;
        UpdateResult([&](Result& r) { Gather(r, form); });
        attempt_failed = !WriteAttempt();
        return !attempt_failed;
    });
    if (code == kExitNoDevice && !session.selection.Empty()) Fail(NotFoundText(session.selection));
    if (reporting && !attempt_failed)
        UpdateResult([&](Result& r) { Classify(r, code, form, session.selection); });
    // The COM port is the library's to tell while the converter is open (Windows).
    if (reporting && code == kExitOk && options.boot) NoteComPort();
    if (form.RequestClose()) form.Closing();
    if (reporting && code == kExitOk && options.boot) {
        // Once the converter is closed its kernel driver takes it back.
        const std::string port =
            CurrentResult().converter.value_or(ConverterResult{}).usb_port.value_or("");
        const HandOff hand_off = WaitForHandOff(session.backend_name, port);
        UpdateResult([&](Result& r) { r.hand_off = hand_off; });
    }
    return code;
}

int Run(int& argc, char** argv, WindowStart start) {
    // A first look, mistakes aside: whether the window is wanted decides whether the
    // toolkit starts at all.
    Options look;
    ParseOptions(argc, argv, look);
    if (start && look.WindowWanted() && HasDisplay(look.platform)) return start(argc, argv);
    StartReport();
    Session session;
    int code = Prepare(argc, argv, session);
    const Options& options = session.options;
    if (code >= 0 && (options.help || options.help_all || options.version)) return code;
    if (code < 0) code = RunWithoutWindow(session);
    return FinishReport(code);
}

} // namespace app
