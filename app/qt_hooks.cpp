#include "app/qt_hooks.h"

#include "app/console_view.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdint>

namespace app {

namespace {

void Pump() {
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
}

// Sleeps in the event dispatcher until an event comes, Wake is called or ms pass; the
// events that came are handled.
void Wait(uint32_t ms) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    QTimer deadline;
    deadline.setSingleShot(true);
    if (ms != UINT32_MAX) deadline.start(std::chrono::milliseconds(ms));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// From any thread: ends the GUI thread's wait.
void Wake() {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    if (auto* dispatcher = QAbstractEventDispatcher::instance(app->thread())) dispatcher->wakeUp();
}

bool OnGuiThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace

char SystemDecimalSeparator() {
    const QString point = QLocale::system().decimalPoint();
    if (point.size() == 1 && point.at(0).unicode() > 0x20 && point.at(0).unicode() < 0x7F)
        return static_cast<char>(point.at(0).unicode());
    return '.';
}

QString BoxText(const std::string& text) {
    static const QRegularExpression line_break(QStringLiteral("\r\n|\n\r"));
    return QString::fromStdString(text).replace(line_break, QStringLiteral("\n"));
}

platform::UiHooks GuiHooks(QWidget* parent) {
    QPointer<QWidget> owner(parent);
    auto message_box = [owner](const std::string& text) {
        QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), BoxText(text),
                        QMessageBox::Ok, owner.data());
        box.exec();
    };
    auto error_box = [owner](const std::string& text) {
        auto show = [owner, text] {
            QMessageBox::critical(owner.data(), QCoreApplication::applicationName(), BoxText(text));
        };
        if (OnGuiThread()) {
            show();
        } else if (auto* app = QCoreApplication::instance()) {
            // Boxes belong to the GUI thread; this caller does not wait for the box.
            QMetaObject::invokeMethod(app, show, Qt::QueuedConnection);
        } else {
            HeadlessHooks().error_box(text);
        }
    };
    return {Pump, message_box, error_box, SystemDecimalSeparator, Wait, Wake};
}

platform::UiHooks ConsoleHooks() {
    // The headless runs' boxes on stderr; Qt's pump and separator. Nothing needs the
    // window's wait: the waits sleep in the backend.
    platform::UiHooks hooks = HeadlessHooks();
    hooks.pump = Pump;
    hooks.decimal_separator = SystemDecimalSeparator;
    return hooks;
}

} // namespace app
