// The "Update firmware" window: Init finds and identifies a board, "-> Boot" switches
// it into its upload mode, closing the window closes the board.
#pragma once

#include "app/form.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>

class QCloseEvent;
class QFileDialog;
class QGroupBox;
class QPlainTextEdit;
class QPushButton;
namespace Ui {
class TForm1;
}

class TForm1 : public QWidget, private app::FormView {
    Q_OBJECT

  public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Components, under their designer names.
    QGroupBox* gBoxR62;
    QPushButton* Button31;
    QPushButton* Button32;
    QPushButton* Button1;
    QPlainTextEdit* Memo1;
    QPushButton* Button33;
    // The file-open dialog, built on first use: nothing opens it, and building it
    // starts a file-information thread and a watch on the working directory.
    QFileDialog* OpenDialog1();

    // Handlers.
    void Button1Click(QObject* Sender);
    void Button30Click(QObject* Sender);
    void FormClose(QObject* Sender);
    void Show_Device_Info();

    // The memo line for a result of Enter_Upload_Mode.
    static QString UploadLine(int32_t result);

    // How the last Init ended.
    using InitOutcome = app::InitOutcome;
    InitOutcome LastInit() const { return form_.LastInit(); }
    // Result of the last Enter_Upload_Mode, 0 before any.
    int32_t LastUpload() const { return form_.LastUpload(); }
    // True while a handler runs; the buttons are disabled meanwhile.
    bool Busy() const { return form_.Busy(); }
    // True when a close request waits for the running handler to end.
    bool ClosePending() const { return form_.ClosePending(); }
    // The window's logic.
    app::Form& Logic() { return form_; }

  signals:
    // Each line appended to Memo1.
    void MemoLine(const QString& line);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // The view the form drives.
    void ClearMemo() override;
    void AddLine(const std::string& line) override;
    void ShowBootGroup() override;
    void SetBusy(bool busy) override;
    void ShowBox(const std::string& text) override;
    void CloseWindow() override;

    std::unique_ptr<Ui::TForm1> ui_;
    app::Form form_{*this};
    QPointer<QWidget> saved_focus_;
    QFileDialog* open_dialog_ = nullptr;
    // The memo's own settings, put back when an operation ends.
    Qt::FocusPolicy memo_focus_policy_ = Qt::StrongFocus;
    bool memo_read_only_ = false;
    Qt::CursorShape memo_cursor_ = Qt::IBeamCursor;
    bool wait_cursor_ = false; // shown for the running operation
    int memo_lines_ = 0;       // lines added since the memo was last cleared
};

namespace app {
// RunButtons on the window's form.
inline int RunButtons(TForm1& form, bool boot) {
    return RunButtons(form.Logic(), boot);
}
} // namespace app
