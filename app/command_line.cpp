#include "app/command_line.h"

#include "app/Unit1.h"
#include "app/qt_hooks.h"
#include "d2xx/backends.h"
#include "d2xx/selection.h"
#include "d2xx/sim_backend.h"
#include "link/d2xx_unit.h"
#include "sim/scenario.h"
#include "trace/trace.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef R62_VERSION
#define R62_VERSION "0.0.0"
#endif

namespace app {

namespace {

const char* const kAppName = "r62-update";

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
    "converter), 3 device not compatible, 4 upload mode refused or failed.";

// Every error line starts with the program's name.
void Fail(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kAppName, text.c_str());
}

void Fail(const QString& text) {
    Fail(text.toLocal8Bit().toStdString());
}

void PrintLine(const QString& line) {
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Headless runs keep stderr for the box texts: the toolkit's own messages go to
// the debug trace, which --trace copies to stderr.
void TraceQtMessage(QtMsgType /*type*/, const QMessageLogContext& /*context*/,
                    const QString& text) {
    Trace(("Qt: " + text).toStdString());
}

// Whether a window can be shown: an X11 or Wayland display, or a platform plugin
// the user chose (with -platform, else QT_QPA_PLATFORM) that is not a headless one.
bool HasDisplay(const QString& platform_option) {
    const QByteArray qpa =
        platform_option.isEmpty() ? qgetenv("QT_QPA_PLATFORM") : platform_option.toLocal8Bit();
    if (qpa.startsWith("offscreen") || qpa.startsWith("minimal")) return false;
    if (!qpa.isEmpty() && !qpa.startsWith("xcb") && !qpa.startsWith("wayland")) return true;
    return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

// The platform and display settings in force, for a message.
QString DisplaySettings(const QString& platform_option) {
    QStringList parts;
    if (!platform_option.isEmpty()) parts << QStringLiteral("-platform ") + platform_option;
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const QByteArray value = qgetenv(name);
        if (value.isEmpty() || (!platform_option.isEmpty() && name[0] == 'Q')) continue;
        parts << QString::fromLatin1(name) + QLatin1Char('=') + QString::fromLocal8Bit(value);
    }
    return parts.isEmpty() ? QStringLiteral("no DISPLAY or WAYLAND_DISPLAY") : parts.join(", ");
}

// While the application object is built, the toolkit's messages wait here: a
// platform that cannot start (a display that is gone) is one clear message and exit
// code 1 instead of Qt's abort, and the messages that led to it go to the trace.
struct StartMessages {
    struct Held {
        QtMsgType type;
        QByteArray category;
        QString text;
    };
    static inline QtMessageHandler forward = nullptr;
    static inline std::vector<Held> held;
    static inline QString failure;

    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type != QtFatalMsg) {
            held.push_back({type, QByteArray(context.category), text});
            return;
        }
        for (const Held& h : held) Trace(("Qt: " + h.text).toStdString());
        Trace(("Qt: " + text).toStdString());
        Fail(failure);
        std::fflush(stderr);
        std::_Exit(kExitSetup);
    }

    // Hands what waited on to `to`, which takes the messages from now on.
    static void Release(QtMessageHandler to) {
        qInstallMessageHandler(to);
        for (const Held& h : held) {
            const QMessageLogContext context(
                nullptr, 0, nullptr, h.category.isEmpty() ? nullptr : h.category.constData());
            to(h.type, context, h.text);
        }
        held.clear();
    }
};

void PrintColumns(std::vector<std::string> columns) {
    // The last column, a note, only when there is one.
    if (!columns.empty() && columns.back().empty()) columns.pop_back();
    std::string line;
    for (const std::string& column : columns) line += (line.empty() ? "" : "\t") + column;
    std::printf("%s\n", line.c_str());
}

// Why the chosen converter was not found, or why no board answered on it.
std::string NotFoundText(const d2xx::Selection& selection) {
    const auto backend = d2xx::CurrentBackend();
    auto* chooser = dynamic_cast<d2xx::SelectingBackend*>(backend.get());
    if (!chooser) return {};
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

// One line per converter: index, device type, device id, description, serial number,
// port, separated by tabs, and why it cannot be opened when it cannot. Each converter
// is opened briefly.
int ListConverters(const d2xx::Selection& selection) {
    if (GetFTDeviceCount() != 0) return kExitSetup;
    const uint32_t count = DeviceCount.load();
    const auto backend = d2xx::CurrentBackend();
    const std::vector<d2xx::PortInfo> ports =
        backend ? backend->Ports() : std::vector<d2xx::PortInfo>{};
    for (uint32_t i = 0; i < count; ++i) {
        const d2xx::PortInfo info = i < ports.size() ? ports[i] : d2xx::PortInfo{};
        const std::string index = std::to_string(i);
        if (Open_Link(static_cast<int32_t>(i)) != 0) {
            PrintColumns({index, "(cannot open)", "", "", info.serial, info.port,
                          backend ? backend->LastOpenError() : ""});
            continue;
        }
        uint32_t type = 0;
        uint32_t id = 0;
        std::string description;
        std::string serial;
        d2xx::FT_STATUS status;
        {
            std::lock_guard<std::recursive_mutex> lock(LinkMutex());
            std::memset(DeviceSerial, 0, sizeof DeviceSerial);
            std::memset(DeviceDescription, 0, sizeof DeviceDescription);
            status = Get_Link_Device_Info(type, id, DeviceSerial, DeviceDescription);
            description.assign(DeviceDescription,
                               strnlen(DeviceDescription, sizeof DeviceDescription));
            serial.assign(DeviceSerial, strnlen(DeviceSerial, sizeof DeviceSerial));
        }
        char hex[2][9];
        std::snprintf(hex[0], sizeof hex[0], "%08X", type);
        std::snprintf(hex[1], sizeof hex[1], "%08X", id);
        if (status == 0)
            PrintColumns({index, hex[0], hex[1], description, serial, info.port, ""});
        else
            PrintColumns({index, "(no device information)", "", "", info.serial, info.port, ""});
        Close_Link();
    }
    std::fflush(stdout);
    if (count == 0) {
        if (selection.Empty()) {
            std::fprintf(stderr, "No converter found\n");
        } else {
            std::fprintf(stderr, "No device found\n");
            Fail(QString::fromStdString(NotFoundText(selection)));
        }
        return kExitNoDevice;
    }
    return kExitOk;
}

// Rewrites "--simulate=FILE" as "--simulate --scenario=FILE": the parser has no
// options with an optional value. Arguments after "--" are not options.
QStringList Arguments(int argc, char** argv) {
    QStringList args;
    bool options = true;
    for (int i = 0; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--")) options = false;
        if (i > 0 && options && arg.startsWith(QLatin1String("--simulate="))) {
            args << QStringLiteral("--simulate")
                 << QStringLiteral("--scenario=") + arg.mid(int(std::strlen("--simulate=")));
        } else {
            args << arg;
        }
    }
    return args;
}

// Installs the backend the options ask for. Returns false after printing why not.
bool SelectBackend(const QCommandLineParser& parser, const QCommandLineOption& simulate,
                   const QCommandLineOption& scenario, const QCommandLineOption& backend) {
    const QString name = parser.value(backend);
    const bool sim = parser.isSet(simulate) || name == QLatin1String("sim");
    if (sim) {
        if (parser.isSet(backend) && name != QLatin1String("sim")) {
            Fail(QStringLiteral("--simulate cannot be used with --backend=%1").arg(name));
            return false;
        }
        if (parser.isSet(scenario) && parser.value(scenario).isEmpty()) {
            Fail(QStringLiteral("--simulate= needs a file name (or --simulate alone for the "
                                "built-in board)"));
            return false;
        }
        sim::Converters converters;
        try {
            converters = parser.isSet(scenario)
                             ? sim::LoadScenarioFile(parser.value(scenario).toStdString())
                             : sim::DefaultScenario();
        } catch (const std::exception& e) {
            Fail(std::string(e.what()));
            return false;
        }
        d2xx::SetBackend(std::make_shared<d2xx::SimBackend>(std::move(converters)));
        return true;
    }
    if (parser.isSet(scenario)) {
        Fail(QStringLiteral("a scenario file needs --simulate=FILE"));
        return false;
    }
    if (name != QLatin1String("auto") && name != QLatin1String("libftdi") &&
        name != QLatin1String("vendor")) {
        Fail(QStringLiteral("unknown backend \"%1\" (auto, libftdi, vendor or sim)").arg(name));
        return false;
    }
    try {
        d2xx::SetBackend(d2xx::MakeRealBackend(name.toStdString()));
    } catch (const std::exception& e) {
        Fail(std::string(e.what()));
        return false;
    }
    return true;
}

} // namespace

int RunButtons(TForm1& form, bool boot) {
    form.Button1->click();
    switch (form.LastInit()) {
    case TForm1::InitOutcome::Ok:
        break;
    case TForm1::InitOutcome::NoDevice:
        return kExitNoDevice;
    case TForm1::InitOutcome::NotCompatible:
        return kExitNotCompatible;
    case TForm1::InitOutcome::NotRun:
    case TForm1::InitOutcome::Failed:
        return kExitSetup;
    }
    if (!boot) return kExitOk;
    form.Button32->click();
    return form.LastUpload() == 1 ? kExitOk : kExitUpload;
}

int Run(int& argc, char** argv) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption simulate(
        QStringLiteral("simulate"),
        QStringLiteral("--simulate[=SCENARIO]: use simulated converters, one R62 board "
                       "or those of the scenario file SCENARIO."));
    QCommandLineOption scenario(QStringLiteral("scenario"), QStringLiteral("Scenario file."),
                                QStringLiteral("SCENARIO"));
    scenario.setFlags(QCommandLineOption::HiddenFromHelp);
    const QCommandLineOption backend(
        QStringLiteral("backend"),
        QStringLiteral("Converter library: auto (vendor library, else libftdi), libftdi, "
                       "vendor or sim."),
        QStringLiteral("NAME"), QStringLiteral("auto"));
    const QCommandLineOption serial(
        QStringLiteral("serial"),
        QStringLiteral("Use only the converter with this serial number (see --list)."),
        QStringLiteral("S"));
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Use only the converter on this USB port, such as 1-3.2 (see --list)."),
        QStringLiteral("BUS-PORT"));
    const QCommandLineOption list(QStringLiteral("list"),
                                  QStringLiteral("List the converters (index, type, id, "
                                                 "description, serial number, port) and exit."));
    const QCommandLineOption init(QStringLiteral("init"),
                                  QStringLiteral("Run Init without the window."));
    const QCommandLineOption boot(
        QStringLiteral("boot"), QStringLiteral("Run Init, then \"-> Boot\", without the window."));
    const QCommandLineOption trace(QStringLiteral("trace"),
                                   QStringLiteral("Copy the debug trace to stderr as well."));
    const QCommandLineOption screenshot(
        QStringLiteral("screenshot"),
        QStringLiteral("Show the window, run Init (and \"-> Boot\" with --boot), save a "
                       "picture of the window to FILE and exit. Needs a display."),
        QStringLiteral("FILE"));
    const QList<QCommandLineOption> ours{simulate, scenario, backend, serial, port,
                                         list,     init,     boot,    trace,  screenshot};
    parser.addOptions(ours);

    // A first look, before the application object takes Qt's own options out of
    // argv: whether the window is wanted decides the platform. Qt's options are
    // single-dash words ("-style fusion"); read as long options they stay apart from
    // ours. Mistakes are for the parse that follows to report.
    QCommandLineParser look;
    look.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    look.addHelpOption();
    look.addVersionOption();
    look.addOptions(ours);
    const QCommandLineOption platform(QStringLiteral("platform"), QString(),
                                      QStringLiteral("NAME"));
    look.addOption(platform);
    look.parse(Arguments(argc, argv));
    const bool window_wanted =
        !(look.isSet(QStringLiteral("help")) || look.isSet(QStringLiteral("help-all")) ||
          look.isSet(QStringLiteral("version")) || look.isSet(list) || look.isSet(init) ||
          look.isSet(boot));
    const QString platform_option = look.value(platform);
    const bool display = HasDisplay(platform_option);
    const bool show = window_wanted && display;
    StartMessages::failure =
        QStringLiteral("cannot open the display (%1)").arg(DisplaySettings(platform_option));
    if (window_wanted)
        StartMessages::failure += QStringLiteral("; --init and --boot run without the window");
    if (!show) {
        // Nothing is shown: no display needed. The toolkit's messages go to the trace,
        // stderr is kept for the box texts.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    StartMessages::forward = qInstallMessageHandler(StartMessages::Handle);
    QApplication application(argc, argv);
    StartMessages::Release(show ? StartMessages::forward : TraceQtMessage);
    // The toolkit adopts the user's locale; printf-style formatting keeps the C one,
    // the decimal separator is swapped in from the system locale where it is wanted.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QString::fromLatin1(kAppName));
    QApplication::setApplicationVersion(QStringLiteral(R62_VERSION));
    // The icon theme's, once installed; the built-in copy otherwise.
    QIcon built_in;
    for (const int size : {16, 24, 32, 48, 64})
        built_in.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(QIcon::fromTheme(QString::fromLatin1(kAppName), built_in));

    // Qt's options are gone from argv now.
    const QStringList args = Arguments(argc, argv);
    if (!parser.parse(args)) {
        Fail(parser.errorText() + QStringLiteral(" (see --help)"));
        return kExitSetup;
    }
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) parser.showHelp(kExitOk);
    if (parser.isSet(version)) parser.showVersion();
    if (!parser.positionalArguments().isEmpty()) {
        Fail(QStringLiteral("unexpected argument \"%1\" (a scenario file is given as "
                            "--simulate=FILE)")
                 .arg(parser.positionalArguments().first()));
        return kExitSetup;
    }
    // A value given twice would leave one of them unused.
    for (const QString& name : {QStringLiteral("simulate"), QStringLiteral("scenario"),
                                QStringLiteral("backend"), QStringLiteral("screenshot")}) {
        if (parser.optionNames().count(name) > 1) {
            Fail(QStringLiteral("--%1 given twice")
                     .arg(name == QLatin1String("scenario") ? QStringLiteral("simulate") : name));
            return kExitSetup;
        }
    }
    if (parser.isSet(list) &&
        (parser.isSet(init) || parser.isSet(boot) || parser.isSet(screenshot))) {
        Fail(QStringLiteral("--list cannot be combined with --init, --boot or --screenshot"));
        return kExitSetup;
    }

    const d2xx::Selection selection{parser.value(serial).toStdString(),
                                    parser.value(port).toStdString()};
    if (parser.isSet(serial) && selection.serial.empty()) {
        Fail(QStringLiteral("--serial needs a serial number (see --list)"));
        return kExitSetup;
    }
    if (parser.isSet(port) && !d2xx::IsUsbPath(selection.port)) {
        Fail(QStringLiteral("--port=%1: expected a USB port such as 1-3.2, as --list shows it")
                 .arg(parser.value(port)));
        return kExitSetup;
    }

    if (parser.isSet(trace)) SetTraceSink(TeeTraceSink(SyslogTraceSink(), StderrTraceSink()));
    if (!SelectBackend(parser, simulate, scenario, backend)) return kExitSetup;
    // The scan then sees the chosen converters only, and passes over the others without
    // opening them.
    if (!selection.Empty())
        d2xx::SetBackend(
            std::make_shared<d2xx::SelectingBackend>(d2xx::CurrentBackend(), selection));

    const auto in_use = d2xx::CurrentBackend();
    const QString backend_name = QString::fromStdString(in_use ? in_use->Name() : "none");
    if (parser.isSet(list)) {
        platform::InstallUiHooks(ConsoleHooks());
        // stdout keeps one line per converter; which backend found them goes to stderr.
        std::fprintf(stderr, "backend: %s\n", backend_name.toLocal8Bit().constData());
        return ListConverters(selection);
    }

    const bool want_boot = parser.isSet(boot);
    const bool shot = parser.isSet(screenshot);
    if (shot && !show) {
        Fail(QStringLiteral("--screenshot needs a display (run it under xvfb-run)"));
        return kExitSetup;
    }
    const bool headless = !shot && (parser.isSet(init) || want_boot || !show);

    TForm1 form;
    form.Button1->setToolTip(
        selection.Empty() ? QStringLiteral("Scan the converters (backend: %1)").arg(backend_name)
                          : QStringLiteral("Scan the converter %1 (backend: %2)")
                                .arg(QString::fromStdString(selection.Describe()), backend_name));
    if (headless) {
        if (!parser.isSet(init) && !want_boot)
            std::fprintf(stderr, "No display: running Init without the window.\n");
        platform::InstallUiHooks(ConsoleHooks());
        QObject::connect(&form, &TForm1::MemoLine, PrintLine);
        const int code = RunButtons(form, want_boot);
        if (code == kExitNoDevice && !selection.Empty())
            Fail(QString::fromStdString(NotFoundText(selection)));
        form.close();
        return code;
    }

    if (shot) {
        // Unattended: boxes go to stderr instead of waiting for a click.
        platform::InstallUiHooks(ConsoleHooks());
        const QString file = parser.value(screenshot);
        int code = kExitOk;
        form.show();
        QTimer::singleShot(200, &form, [&] {
            code = RunButtons(form, want_boot);
            QTimer::singleShot(300, &form, [&] {
                const QPixmap picture = form.screen()->grabWindow(form.winId());
                if (picture.isNull() || !picture.save(file)) {
                    Fail(QStringLiteral("cannot save %1").arg(file));
                    code = kExitSetup;
                }
                form.close();
            });
        });
        application.exec();
        return code;
    }

    platform::InstallUiHooks(GuiHooks(&form));
    form.show();
    return application.exec();
}

} // namespace app
