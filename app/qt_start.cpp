#include "app/qt_start.h"

#include "app/Unit1.h"
#include "app/command_line.h"
#include "app/qt_hooks.h"
#include "platform/text.h"
#include "trace/trace.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace app {

namespace {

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
    // The settings that chose the platform, and what follows the message.
    static inline std::string settings;
    static inline std::string suffix;

    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type != QtFatalMsg) {
            held.push_back({type, QByteArray(context.category), text});
            return;
        }
        for (const Held& h : held) Trace(("Qt: " + h.text).toStdString());
        Trace(("Qt: " + text).toStdString());
        Fail(Failure(text) + suffix);
        std::fflush(stderr);
        std::_Exit(kExitSetup);
    }

    // The display that did not open, as the platform plugin said; else what Qt said.
    static std::string Failure(const QString& fatal) {
        QString said;
        for (const Held& h : held) {
            const bool display_plugin =
                h.category.startsWith("qt.qpa.xcb") || h.category.startsWith("qt.qpa.wayland");
            if (display_plugin && h.text.contains(QLatin1String("display"), Qt::CaseInsensitive))
                return "cannot open the display (" + settings + ")";
            if (h.type != QtDebugMsg && h.type != QtInfoMsg) said += OneLine(h.text) + "; ";
        }
        said += OneLine(fatal);
        return "Qt could not start (" + settings + "): " + said.toStdString();
    }

    // Line breaks and other control characters as single spaces.
    static QString OneLine(QString text) {
        for (QChar& c : text)
            if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
        return text.simplified();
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

} // namespace

int RunWindow(int& argc, char** argv) {
    Options look;
    ParseOptions(argc, argv, look);
    StartMessages::settings = DisplaySettings(look.platform);
    if (look.WindowWanted()) StartMessages::suffix = "; --init and --boot run without the window";
    StartMessages::forward = qInstallMessageHandler(StartMessages::Handle);
    QApplication application(argc, argv);
    StartMessages::Release(StartMessages::forward);
    // The toolkit adopts the user's locale; printf-style formatting keeps the C one,
    // the decimal separator is swapped in from the system locale where it is wanted.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QString::fromLatin1(kAppName));
    QApplication::setApplicationVersion(QString::fromLatin1(kVersion));
    // The icon theme's, once installed; the built-in copy otherwise.
    QIcon built_in;
    for (const int size : {16, 24, 32, 48, 64})
        built_in.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("r62-update"), built_in));

    // Qt's options are gone from argv now.
    Session session;
    const int code = Prepare(argc, argv, session);
    if (code >= 0) return code;
    const Options& options = session.options;
    if (!options.WindowWanted()) return RunWithoutWindow(session);

    const QString backend_name = QString::fromStdString(session.backend_name);
    TForm1 form;
    form.Button1->setToolTip(
        session.selection.Empty()
            ? QStringLiteral("Scan the converters (backend: %1)").arg(backend_name)
            : QStringLiteral("Scan the converter %1 (backend: %2)")
                  .arg(QString::fromStdString(session.selection.Describe()), backend_name));

    if (options.screenshot > 0) {
        // Unattended: boxes go to stderr instead of waiting for a click.
        platform::InstallUiHooks(ConsoleHooks());
        const QString file = QString::fromStdString(options.screenshot_file);
        int result = kExitOk;
        form.show();
        QTimer::singleShot(200, &form, [&] {
            result = RunButtons(form, options.boot);
            QTimer::singleShot(300, &form, [&] {
                const QPixmap picture = form.screen()->grabWindow(form.winId());
                if (picture.isNull() || !picture.save(file)) {
                    Fail("cannot save " + platform::Printable(options.screenshot_file));
                    result = kExitSetup;
                }
                form.close();
            });
        });
        application.exec();
        return result;
    }

    platform::InstallUiHooks(GuiHooks(&form));
    form.show();
    return application.exec();
}

} // namespace app
