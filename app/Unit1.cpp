#include "app/Unit1.h"

#include "ui_Unit1.h"

#include "platform/ui.h"

#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>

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

void TForm1::SetBusy(bool busy) {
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
}

void TForm1::CloseWindow() {
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void TForm1::ClearMemo() {
    Memo1->clear();
    memo_lines_ = 0;
}

void TForm1::ShowBootGroup() {
    gBoxR62->setVisible(true);
}

void TForm1::ShowBox(const std::string& text) {
    platform::ShowMessage(text);
}

void TForm1::AddLine(const std::string& text) {
    const QString line = QString::fromStdString(text);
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
    form_.Init();
}

void TForm1::Show_Device_Info() {
    form_.Show_Device_Info();
}

QString TForm1::UploadLine(int32_t result) {
    return QString::fromStdString(app::Form::UploadLine(result));
}

void TForm1::Button30Click(QObject* Sender) {
    form_.Button30(Sender ? Sender->property("tag").toInt() : 0);
}

void TForm1::FormClose(QObject* /*Sender*/) {
    form_.FormClose();
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (!form_.RequestClose()) {
        event->ignore();
        return;
    }
    // Off the screen at once: the board's close takes a while, and nothing can stop
    // the close now.
    hide();
    form_.Closing();
    event->accept();
}
