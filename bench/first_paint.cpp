// Starts a window and exits at its first paint: the "Update firmware" window, or with
// --empty a bare window of the same size, so that both are measured the same way.
#include "app/Unit1.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstring>
#include <memory>

namespace {

class QuitOnPaint : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !done_) {
            done_ = true;
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    bool done_ = false;
};

} // namespace

int main(int argc, char** argv) {
    const bool empty = argc > 1 && std::strcmp(argv[1], "--empty") == 0;
    QApplication application(argc, argv);
    QuitOnPaint quit;
    std::unique_ptr<QWidget> window;
    if (empty) {
        window = std::make_unique<QWidget>();
        window->setFixedSize(583, 263);
    } else {
        window = std::make_unique<TForm1>();
    }
    window->installEventFilter(&quit);
    window->show();
    return application.exec();
}
