#include "app/command_line.h"

#include "app/Unit1.h"
#include "app/qt_hooks.h"
#include "d2xx/backends.h"
#include "d2xx/sim_backend.h"
#include "link/d2xx_unit.h"
#include "sim/scenario.h"
#include "trace/trace.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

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
    "WAYLAND_DISPLAY) the Init sequence runs headless instead.\n"
    "Headless runs print each memo line on stdout and each message on stderr.\n"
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
// the user chose that is not a headless one.
bool HasDisplay() {
    const QByteArray qpa = qgetenv("QT_QPA_PLATFORM");
    if (qpa.startsWith("offscreen") || qpa.startsWith("minimal")) return false;
    if (!qpa.isEmpty() && !qpa.startsWith("xcb") && !qpa.startsWith("wayland")) return true;
    return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

// One line per converter: index, device type, device id, description, serial number,
// separated by tabs. Each converter is opened briefly.
int ListConverters() {
    if (GetFTDeviceCount() != 0) return kExitSetup;
    const uint32_t count = DeviceCount.load();
    for (uint32_t i = 0; i < count; ++i) {
        if (Open_Link(static_cast<int32_t>(i)) != 0) {
            std::printf("%u\t(cannot open)\n", i);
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
        if (status == 0)
            std::printf("%u\t%08X\t%08X\t%s\t%s\n", i, type, id, description.c_str(),
                        serial.c_str());
        else
            std::printf("%u\t(no device information)\n", i);
        Close_Link();
    }
    std::fflush(stdout);
    if (count == 0) {
        std::fprintf(stderr, "No converter found\n");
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
    const QCommandLineOption list(QStringLiteral("list"),
                                  QStringLiteral("List the converters (index, type, id, "
                                                 "description, serial number) and exit."));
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
    parser.addOptions({simulate, scenario, backend, list, init, boot, trace, screenshot});

    const QStringList args = Arguments(argc, argv);
    if (!parser.parse(args)) {
        Fail(parser.errorText() + QStringLiteral(" (see --help)"));
        return kExitSetup;
    }
    const bool help_all = parser.isSet(QStringLiteral("help-all"));
    if (parser.isSet(help) || help_all || parser.isSet(version)) {
        QCoreApplication core(argc, argv);
        QCoreApplication::setApplicationName(QString::fromLatin1(kAppName));
        QCoreApplication::setApplicationVersion(QStringLiteral(R62_VERSION));
        if (parser.isSet(help) || help_all) parser.showHelp(kExitOk);
        parser.showVersion();
    }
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

    if (parser.isSet(trace)) SetTraceSink(TeeTraceSink(SyslogTraceSink(), StderrTraceSink()));
    if (!SelectBackend(parser, simulate, scenario, backend)) return kExitSetup;

    const auto in_use = d2xx::CurrentBackend();
    const QString backend_name = QString::fromStdString(in_use ? in_use->Name() : "none");
    if (parser.isSet(list)) {
        platform::InstallUiHooks(ConsoleHooks());
        // stdout keeps one line per converter; which backend found them goes to stderr.
        std::fprintf(stderr, "backend: %s\n", backend_name.toLocal8Bit().constData());
        return ListConverters();
    }

    const bool want_boot = parser.isSet(boot);
    const bool shot = parser.isSet(screenshot);
    const bool display = HasDisplay();
    if (shot && !display) {
        Fail(QStringLiteral("--screenshot needs a display (run it under xvfb-run)"));
        return kExitSetup;
    }
    bool headless = !shot && (parser.isSet(init) || want_boot || !display);
    if (headless) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qInstallMessageHandler(TraceQtMessage);
    }

    QApplication application(argc, argv);
    // The toolkit adopts the user's locale; printf-style formatting keeps the C one,
    // the decimal separator is swapped in from the system locale where it is wanted.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QString::fromLatin1(kAppName));
    QApplication::setApplicationVersion(QStringLiteral(R62_VERSION));

    TForm1 form;
    form.Button1->setToolTip(QStringLiteral("Scan the converters (backend: %1)").arg(backend_name));
    if (headless) {
        if (!parser.isSet(init) && !want_boot)
            std::fprintf(stderr, "No display: running Init without the window.\n");
        platform::InstallUiHooks(ConsoleHooks());
        QObject::connect(&form, &TForm1::MemoLine, PrintLine);
        const int code = RunButtons(form, want_boot);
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
