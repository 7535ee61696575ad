// The "Update firmware" window: Init finds and identifies a board, "-> Boot" switches
// it into its upload mode, closing the window closes the board.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>

class QCloseEvent;
class QFileDialog;
class QGroupBox;
class QPlainTextEdit;
class QPushButton;
namespace Ui {
class TForm1;
}

class TForm1 : public QWidget {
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
    enum class InitOutcome { NotRun, Ok, NoDevice, NotCompatible, Failed };
    InitOutcome LastInit() const { return last_init_; }
    // Result of the last Enter_Upload_Mode, 0 before any.
    int32_t LastUpload() const { return last_upload_; }
    // True while a handler runs; the buttons are disabled meanwhile.
    bool Busy() const { return busy_; }
    // True when a close request waits for the running handler to end.
    bool ClosePending() const { return close_pending_; }

  signals:
    // Each line appended to Memo1.
    void MemoLine(const QString& line);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // Runs a handler's body unless another is running: buttons disabled meanwhile,
    // an exception's message shown in an error box.
    template <class Body> void RunExclusive(Body&& body);
    void SetBusy(bool busy);
    void AddLine(const QString& line);

    std::unique_ptr<Ui::TForm1> ui_;
    bool busy_ = false;
    bool close_pending_ = false;
    bool closing_ = false;
    QPointer<QWidget> saved_focus_;
    QFileDialog* open_dialog_ = nullptr;
    // The memo's own settings, put back when an operation ends.
    Qt::FocusPolicy memo_focus_policy_ = Qt::StrongFocus;
    bool memo_read_only_ = false;
    Qt::CursorShape memo_cursor_ = Qt::IBeamCursor;
    bool wait_cursor_ = false; // shown for the running operation
    int memo_lines_ = 0;       // lines added since the memo was last cleared
    InitOutcome last_init_ = InitOutcome::NotRun;
    int32_t last_upload_ = 0;
};
