#include "app/Unit1.h"

#include "ui_Unit1.h"

#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/clock.h"
#include "platform/ui.h"

#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>

#include <cstring>
#include <exception>
#include <mutex>

namespace {

constexpr int kTagBoot = 31;
constexpr int kTagClose = 32;

QString FixedText(const char* text, size_t size) {
    return QString::fromLatin1(text, static_cast<qsizetype>(strnlen(text, size)));
}

} // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::TForm1>()) {
    ui_->setupUi(this);
    gBoxR62 = ui_->gBoxR62;
    Button31 = ui_->Button31;
    Button32 = ui_->Button32;
    Button1 = ui_->Button1;
    Memo1 = ui_->Memo1;
    Button33 = ui_->Button33;

    // The closest sans-serif to the designed font.
    QFont f = font();
    f.setStyleHint(QFont::SansSerif);
    setFont(f);
    // The designed place is the window's outer corner; the size is the client area's,
    // and it does not change.
    move(387, 291);
    setFixedSize(583, 263);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);

    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(Button1); });
    for (QPushButton* b : {Button31, Button32, Button33})
        connect(b, &QPushButton::clicked, this, [this, b] { Button30Click(b); });
}

TForm1::~TForm1() = default;

QFileDialog* TForm1::OpenDialog1() {
    if (!open_dialog_) {
        open_dialog_ = new QFileDialog(this);
        open_dialog_->setObjectName(QStringLiteral("OpenDialog1"));
        open_dialog_->setProperty("tag", 0);
    }
    return open_dialog_;
}

template <class Body> void TForm1::RunExclusive(Body&& body) {
    if (busy_) return;
    struct Guard {
        TForm1* form;
        ~Guard() { form->SetBusy(false); }
    } guard{this};
    SetBusy(true);
    try {
        body();
    } catch (const std::exception& e) {
        platform::ShowErrorBox(e.what());
    } catch (...) {
        platform::ShowErrorBox("Unknown exception");
    }
}

void TForm1::SetBusy(bool busy) {
    busy_ = busy;
    if (busy) {
        // Keys typed meanwhile go to the window, which drops them: a disabled button
        // would hand its focus on to the memo. The memo takes no focus, paste or drop
        // until the result lines are written.
        saved_focus_ = focusWidget();
        setFocus(Qt::OtherFocusReason);
        memo_focus_policy_ = Memo1->focusPolicy();
        memo_read_only_ = Memo1->isReadOnly();
        Memo1->setFocusPolicy(Qt::NoFocus);
        Memo1->setReadOnly(true);
        // Not for a hidden window, such as one that is closing: a cursor costs a look
        // into the cursor theme.
        wait_cursor_ = isVisible();
        if (wait_cursor_) {
            memo_cursor_ = Memo1->viewport()->cursor().shape();
            setCursor(Qt::WaitCursor);
            Memo1->viewport()->setCursor(Qt::WaitCursor);
        }
    }
    for (QPushButton* b : {Button1, Button31, Button32, Button33}) b->setEnabled(!busy);
    if (busy) {
        // Shown before the operation's first pause, not at its first message pump.
        if (isVisible()) repaint();
        return;
    }
    if (wait_cursor_) {
        unsetCursor();
        Memo1->viewport()->setCursor(memo_cursor_);
        wait_cursor_ = false;
    }
    Memo1->setReadOnly(memo_read_only_);
    Memo1->setFocusPolicy(memo_focus_policy_);
    // The focus goes back where it was, a button that was disabled meanwhile included.
    if (saved_focus_ && saved_focus_->isEnabled() && saved_focus_->isVisible())
        saved_focus_->setFocus(Qt::OtherFocusReason);
    if (close_pending_) {
        close_pending_ = false;
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    }
}

void TForm1::AddLine(const QString& line) {
    // An empty first line is a line too: the next one goes below it.
    QTextCursor cursor(Memo1->document());
    cursor.movePosition(QTextCursor::End);
    if (memo_lines_ > 0 || !Memo1->document()->isEmpty()) cursor.insertBlock();
    cursor.insertText(line);
    // The caret follows the new line, which comes into view.
    Memo1->setTextCursor(cursor);
    Memo1->ensureCursorVisible();
    ++memo_lines_;
    emit MemoLine(line);
}

void TForm1::Button1Click(QObject* /*Sender*/) {
    RunExclusive([this] {
        last_init_ = InitOutcome::Failed; // unless the sequence gets to its end
        Memo1->clear();
        memo_lines_ = 0;
        TVAZEZ8* driver = BoardDriver.load();
        if (!driver) {
            driver = new TVAZEZ8();
            BoardDriver.store(driver);
        }
        driver->WifiMode = 0;

        const int32_t index = driver->Find_Device(-1, -1);
        if (index < 0) {
            last_init_ = InitOutcome::NoDevice;
            platform::ShowMessage("No device found\n\rUnplug and plug the device before retry");
            return;
        }
        Sleep(200);
        if (driver->Open_Device(index) < 0) {
            last_init_ = InitOutcome::NotCompatible;
            platform::ShowMessage("Device not compatible");
            return;
        }

        const int32_t r = driver->Read_Value(3);
        if (r > 0) {
            const int v = (r >> 8) * 100 + (r & 0xFF);
            AddLine(
                QString::fromStdString(platform::FormatLocaleFloat("Firmware %3.2f", v / 100.0)));
        }
        AddLine(QString());
        Show_Device_Info();
        gBoxR62->setVisible(true);
        last_init_ = InitOutcome::Ok;
    });
}

void TForm1::Show_Device_Info() {
    std::lock_guard<std::recursive_mutex> lock(LinkMutex());
    std::memset(DeviceDescription, 0, sizeof DeviceDescription);
    std::memset(DeviceSerial, 0, sizeof DeviceSerial);
    uint32_t type = 0;
    uint32_t id = 0;
    if (Get_Link_Device_Info(type, id, DeviceSerial, DeviceDescription) == 0) {
        AddLine(QString::asprintf("device Type %08X", type));
        AddLine(QString::asprintf("device Id %08X", id));
        AddLine(QStringLiteral("description ") +
                FixedText(DeviceDescription, sizeof DeviceDescription));
        AddLine(QStringLiteral("s/n ") + FixedText(DeviceSerial, sizeof DeviceSerial));
    }
    uint32_t version = 0;
    if (Get_Link_Driver_Version(version) == 0)
        AddLine(QStringLiteral("driver version ") + QString::number(version));
}

QString TForm1::UploadLine(int32_t result) {
    switch (result) {
    case -1:
        return QStringLiteral("Err comm");
    case -2:
        return QStringLiteral("No answer");
    case -3:
        return QStringLiteral("Bad answer");
    case 1:
        return QStringLiteral("R62 in Upload mode");
    default:
        return QStringLiteral("unknown error");
    }
}

void TForm1::Button30Click(QObject* Sender) {
    const int tag = Sender ? Sender->property("tag").toInt() : 0;
    RunExclusive([this, tag] {
        TVAZEZ8* driver = BoardDriver.load();
        if (tag == kTagBoot) {
            // The group box shows only once Init has made the driver.
            if (!driver) return;
            last_upload_ = driver->Enter_Upload_Mode();
            AddLine(UploadLine(last_upload_));
        } else if (tag == kTagClose) {
            if (driver && driver->Opened) driver->Close_Device();
        }
    });
}

void TForm1::FormClose(QObject* /*Sender*/) {
    TVAZEZ8* driver = BoardDriver.load();
    if (driver && driver->Opened) {
        driver->Close_Device();
        BoardDriver.store(nullptr);
        delete driver;
    }
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (busy_) {
        // Closes once the running handler has ended; the driver stays meanwhile. A
        // request that comes while the window is closing already is that close.
        if (!closing_) close_pending_ = true;
        event->ignore();
        return;
    }
    closing_ = true;
    // Off the screen at once: the board's close takes a while, and nothing can stop
    // the close now.
    hide();
    RunExclusive([this] { FormClose(this); });
    closing_ = false;
    event->accept();
}
