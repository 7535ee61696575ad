// The "Update firmware" window on simulated converters, with the virtual clock and
// hooks that record the boxes instead of showing them.
#include "app/Unit1.h"
#include "app/command_line.h"
#include "app/qt_hooks.h"
#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "sim/board.h"
#include "sim/sim_backend.h"
#include "tests/support/sim_rig.h"
#include "trace/trace.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGroupBox>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The hooks record the text as the window passes it, with the line feed before the carriage
// return, so comparisons with the recorded messages need this exact order. What a user sees is the
// form that app::BoxText makes of it.
const char* const kNoDevice = "No device found\n\rUnplug and plug the device before retry";

// A simulated board rig whose pumps also run the toolkit's events, and which leaves
// no driver object behind for the next test.
struct Rig : SimRig {
    // Running the events inside a pump is what lets clicks, paints and deferred closes arrive in
    // the middle of an operation, which the tests on busy state and closing rely on.
    Rig() : SimRig([] { QCoreApplication::processEvents(); }) {}
    // The order matters. The hook goes first because it often captures locals of a test, which are
    // declared after the rig and are already gone here. Faults are cleared next, so that closing a
    // device that is still open does not run into one a test left set.
    ~Rig() {
        on_pump = nullptr;
        for (auto& c : sim->Converters()) c->ClearFaults();
        // Taking the pointer out in one exchange leaves the global null before the object is
        // closed and deleted. Tests where the window keeps its driver, such as a failed Init or
        // the Close button, depend on this for their cleanup.
        if (TVAZEZ8* d = BoardDriver.exchange(nullptr)) {
            if (d->Opened) d->Close_Device();
            delete d;
        }
    }

    // An FT-X converter with an R62 board behind it.
    std::pair<std::shared_ptr<sim::Converter>, std::shared_ptr<sim::Board>>
    AddBoard(uint16_t firmware = 0x011F) {
        // The 9 is the device type that InfoLines expects back as "device Type 00000009".
        auto c = AddConverter(9);
        auto b = sim::MakeR62Board(firmware);
        c->peer = b;
        return {c, b};
    }
};

// An empty text gives an empty list. Splitting it would give a list with one empty string, and
// line counts would be off by one.
QStringList MemoLines(const TForm1& form) {
    const QString text = form.Memo1->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// The order is relied on elsewhere: deviceInfoQueries takes the first four lines as the result of
// the device information query and the last one as that of the driver version query.
QStringList InfoLines(const QString& description = QStringLiteral("R62 FT-X"),
                      const QString& serial = QStringLiteral("R62SIM01")) {
    return {QStringLiteral("device Type 00000009"), QStringLiteral("device Id 04036015"),
            QStringLiteral("description ") + description, QStringLiteral("s/n ") + serial,
            QStringLiteral("driver version 135720")};
}

} // namespace

// Qt Test runs the private slots as tests, in the order declared. A slot whose name ends in _data
// fills the table for the test of the same name, which then runs once for each row and reads its
// values with QFETCH.
class WindowTest : public QObject {
    Q_OBJECT

  private slots:
    void layout();
    void noBoard();
    void firmwareLine_data();
    void firmwareLine();
    void deviceInfoQueries_data();
    void deviceInfoQueries();
    void fullLengthTexts();
    void bootLines();
    void uploadLineTable();
    void initTwice();
    void laterFailedInitKeepsGroupBox();
    void closeBeforeInit();
    void closeAfterFailedInit();
    void closeAfterInit();
    void failedFirstInitThenReplug_data();
    void failedFirstInitThenReplug();
    void resumedWorkerTakesNoReply();
    void closeButton();
    void inputDuringInit();
    void closeDuringBoot();
    void closeHidesWindowFirst();
    void keysDuringOperation();
    void busyFeedback();
    void newestLineInView();
    void tabLeavesMemo();
    void exceptionInHandler();
    void headlessRun();
    void boxText();
    void guiHooks();
};

// Pins the window's fixed look before any button is pressed, so no simulated converter is needed.
void WindowTest::layout() {
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    QCOMPARE(form.objectName(), QStringLiteral("Form1"));
    QCOMPARE(form.windowTitle(), QStringLiteral("Update firmware"));
    QCOMPARE(form.pos(), QPoint(387, 291));
    QCOMPARE(form.size(), QSize(583, 263));
    QCOMPARE(form.minimumSize(), QSize(583, 263));
    QCOMPARE(form.maximumSize(), QSize(583, 263));
    QCOMPARE(form.font().pointSize(), 8);
    QCOMPARE(form.font().styleHint(), QFont::SansSerif);

    // In each row, geometry is relative to the parent in that row, and visible means shown within
    // that parent, whether or not the parent itself is on screen.
    struct Expect {
        QWidget* widget;
        const char* name;
        QWidget* parent;
        QString caption;
        int tag;
        QRect geometry;
        bool visible;
    };
    const Expect table[] = {
        {form.gBoxR62, "gBoxR62", &form, QStringLiteral(" update Firmware "), 0,
         QRect(25, 54, 264, 193), false},
        {form.Button31, "Button31", form.gBoxR62, QStringLiteral("Prog"), 33,
         QRect(19, 104, 54, 25), false},
        {form.Button32, "Button32", form.gBoxR62, QStringLiteral("-> Boot"), 31,
         QRect(19, 68, 54, 25), true},
        {form.Button1, "Button1", &form, QStringLiteral("Init"), 0, QRect(24, 16, 75, 25), true},
        {form.Memo1, "Memo1", &form, QStringLiteral("Memo1"), 0, QRect(312, 59, 241, 182), true},
        {form.Button33, "Button33", &form, QStringLiteral("Close"), 32, QRect(124, 16, 75, 25),
         true},
    };
    for (const Expect& e : table) {
        QCOMPARE(e.widget->objectName(), QString::fromLatin1(e.name));
        QCOMPARE(e.widget->parentWidget(), e.parent);
        QCOMPARE(e.widget->property("tag").toInt(), e.tag);
        QCOMPARE(e.widget->geometry(), e.geometry);
        // Button32 is why isVisible would not do: it is set visible inside a group box that is
        // still hidden, so isVisible would give false where the row expects true.
        QCOMPARE(e.widget->isVisibleTo(e.parent), e.visible);
        if (auto* b = qobject_cast<QPushButton*>(e.widget)) QCOMPARE(b->text(), e.caption);
    }
    QCOMPARE(form.gBoxR62->title(), QStringLiteral(" update Firmware "));
    QCOMPARE(form.Memo1->toPlainText(), QStringLiteral("Memo1"));
    QVERIFY(!form.gBoxR62->isVisible());

    // Tab order: the group box's buttons, Init, the memo, Close.
    const QList<QWidget*> named{form.Button31, form.Button32, form.Button1, form.Memo1,
                                form.Button33};
    QList<QWidget*> chain;
    // The focus chain is a ring that comes back to the form, which ends the loop. It also passes
    // through widgets the test does not name, so just the five named ones are collected and
    // compared in order.
    for (QWidget* w = form.nextInFocusChain(); w != &form; w = w->nextInFocusChain())
        if (named.contains(w)) chain << w;
    QCOMPARE(chain, named);

    QVERIFY(!form.Memo1->isReadOnly());
    QCOMPARE(form.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(form.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(form.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    // The file-open dialog is built on first use only, under its designer name.
    QCOMPARE(form.findChild<QFileDialog*>(), nullptr);
    QFileDialog* dialog = form.OpenDialog1();
    QVERIFY(dialog != nullptr);
    QCOMPARE(form.OpenDialog1(), dialog);
    QCOMPARE(form.findChildren<QFileDialog*>(), QList<QFileDialog*>{dialog});
    QCOMPARE(dialog->objectName(), QStringLiteral("OpenDialog1"));
    QCOMPARE(dialog->property("tag").toInt(), 0);
    QVERIFY(!dialog->isVisible());
}

// With no converter added, the scan finds nothing. The memo still loses its initial text "Memo1",
// so it is cleared even when Init fails, and the driver object created for the attempt stays in
// BoardDriver until the rig deletes it.
void WindowTest::noBoard() {
    Rig rig;
    TForm1 form;
    QTest::mouseClick(form.Button1, Qt::LeftButton);

    QCOMPARE(form.Memo1->toPlainText(), QString());
    QCOMPARE(rig.messages, std::vector<std::string>{kNoDevice});
    QVERIFY(rig.errors.empty());
    QVERIFY(!form.gBoxR62->isVisibleTo(&form));
    QCOMPARE(form.LastInit(), TForm1::InitOutcome::NoDevice);
    QVERIFY(BoardDriver.load() != nullptr);
}

void WindowTest::firmwareLine_data() {
    QTest::addColumn<int>("firmware");
    QTest::addColumn<char>("separator");
    QTest::addColumn<bool>("valueFault");
    QTest::addColumn<QString>("first");

    // The high byte is the whole part and the low byte the hundredths: 0x011F is 1 and 31, shown
    // as 1.31.
    QTest::newRow("1.31") << 0x011F << '.' << false << QStringLiteral("Firmware 1.31");
    QTest::newRow("1,31 with a comma") << 0x011F << ',' << false << QStringLiteral("Firmware 1,31");
    // A low byte of 100 or more carries into the whole part: 0x0196 is 1 and 150, so 1 + 1.50 =
    // 2.50. In the next row 0x01FF is 1 and 255, so 1 + 2.55 = 3.55.
    QTest::newRow("minor 150 carries") << 0x0196 << '.' << false << QStringLiteral("Firmware 2.50");
    QTest::newRow("minor 255") << 0x01FF << '.' << false << QStringLiteral("Firmware 3.55");
    // A null string in the last column means that no firmware line is expected at all, which the
    // test tells apart with isNull.
    QTest::newRow("value 0 reads as a failure") << 0x0000 << '.' << false << QString();
    QTest::newRow("malformed value replies") << 0x011F << '.' << true << QString();
}

// An unreadable firmware value costs just its own line. The blank line and the device lines still
// appear, the group box is shown and Init counts as Ok, so every row shares the checks after the
// memo comparison.
void WindowTest::firmwareLine() {
    QFETCH(int, firmware);
    QFETCH(char, separator);
    QFETCH(bool, valueFault);
    QFETCH(QString, first);

    Rig rig;
    rig.separator = separator;
    auto [converter, board] = rig.AddBoard(uint16_t(firmware));
    // The fault is tied to the value read command, so the board still answers the others and is
    // accepted as an R62.
    if (valueFault) board->faults[sim::kCmdValueRead] = {sim::FaultKind::WrongEnd, 0, -1};
    TForm1 form;
    QTest::mouseClick(form.Button1, Qt::LeftButton);

    QStringList expected;
    if (!first.isNull()) expected << first;
    expected << QString() << InfoLines();
    QCOMPARE(MemoLines(form), expected);
    QVERIFY(rig.messages.empty());
    QVERIFY(form.gBoxR62->isVisibleTo(&form));
    QVERIFY(form.Button32->isVisibleTo(&form));
    QVERIFY(!form.Button31->isVisibleTo(&form));
    QCOMPARE(form.LastInit(), TForm1::InitOutcome::Ok);
}

void WindowTest::deviceInfoQueries_data() {
    QTest::addColumn<bool>("infoFails");
    QTest::addColumn<bool>("versionFails");
    QTest::newRow("info fails") << true << false;
    QTest::newRow("version fails") << false << true;
    QTest::newRow("both fail") << true << true;
}

// Each query stands for its own lines: a failed one leaves them out without a placeholder, and
// Init still succeeds. With both failing, the firmware line and the blank line are all that
// remain.
void WindowTest::deviceInfoQueries() {
    QFETCH(bool, infoFails);
    QFETCH(bool, versionFails);

    Rig rig;
    auto [converter, board] = rig.AddBoard();
    // The scan's own query passes; the window's fails.
    if (infoFails) converter->SetFault(sim::Call::GetDeviceInfo, {4, false, -1, -1, 1});
    if (versionFails) converter->SetFault(sim::Call::GetDriverVersion, {4, false, -1, -1, 0});
    TForm1 form;
    QTest::mouseClick(form.Button1, Qt::LeftButton);

    QStringList expected{QStringLiteral("Firmware 1.31"), QString()};
    const QStringList info = InfoLines();
    if (!infoFails) expected << info.mid(0, 4);
    if (!versionFails) expected << info.last();
    QCOMPARE(MemoLines(form), expected);
    // Error reporting is off once a device has been opened.
    QVERIFY(rig.errors.empty());
    QVERIFY(form.gBoxR62->isVisibleTo(&form));
}

// A description of 64 characters and a serial number of 16 must reach the memo whole, with no
// character cut off or added at the end.
void WindowTest::fullLengthTexts() {
    Rig rig;
    auto [converter, board] = rig.AddBoard();
    const std::string description(64, 'D');
    const std::string serial = "0123456789ABCDEF";
    converter->SetDescription(description);
    converter->SetSerial(serial);
    TForm1 form;
    QTest::mouseClick(form.Button1, Qt::LeftButton);

    QCOMPARE(MemoLines(form),
             QStringList({QStringLiteral("Firmware 1.31"), QString()})
                 << InfoLines(QString::fromStdString(description), QString::fromStdString(serial)));
}

void WindowTest::bootLines() {
    Rig rig;
    auto [converter, board] = rig.AddBoard();
    TForm1 form;
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QCOMPARE(form.LastInit(), TForm1::InitOutcome::Ok);
    // After a good Init this is seven: the firmware line, the blank line and five device lines.
    // The five steps below then bring the count from 8 to 12.
    const int before = MemoLines(form).size();

    // arrange sets up the board or converter just before the click, result is the code LastUpload
    // must give, and line is the text the memo must gain.
    struct Step {
        std::function<void()> arrange;
        int result;
        const char* line;
    };
    // The steps share one window and one open board, so each failure must leave the connection
    // usable for the next click. Each fault is set for a single use and is spent by its own step,
    // which is why the last step can succeed with nothing to arrange. Two different faults, a
    // refusal and a wrong echo, end in the same code -3.
    const Step steps[] = {
        {[&] {
             converter->SetFault(sim::Call::Write, {0, false, 1, 1, 0});
         },
         -1, "Err comm"},
        {[&] {
             board->faults[sim::kCmdUpload] = {sim::FaultKind::NoReply, 0, 1};
         },
         -2, "No answer"},
        {[&] {
             board->faults[sim::kCmdUpload] = {sim::FaultKind::Refuse, 0, 1};
         },
         -3, "Bad answer"},
        {[&] {
             board->faults[sim::kCmdUpload] = {sim::FaultKind::WrongEcho, 0, 1};
         },
         -3, "Bad answer"},
        {[] {}, 1, "R62 in Upload mode"},
    };
    int n = before;
    for (const Step& s : steps) {
        s.arrange();
        QTest::mouseClick(form.Button32, Qt::LeftButton);
        // Each click adds exactly one line, whether the upload command worked or not, and earlier
        // lines stay.
        ++n;
        const QStringList lines = MemoLines(form);
        QCOMPARE(lines.size(), n);
        QCOMPARE(lines.last(), QString::fromLatin1(s.line));
        QCOMPARE(form.LastUpload(), s.result);
    }
    QVERIFY(board->in_upload_mode);
    QVERIFY(rig.messages.empty());

    // The hidden "Prog" button's tag does nothing.
    const size_t frames = board->frames.size();
    // The handler is called directly because a hidden button takes no click. It is shared by
    // several buttons and is given the sender, whose tag picks the action. The checks below show
    // that neither the memo nor the board sees anything.
    form.Button30Click(form.Button31);
    QCOMPARE(MemoLines(form).size(), n);
    QCOMPARE(board->frames.size(), frames);
}

// Four codes have a text of their own. The values just outside them, 2 and -4, and the 0 in
// between fall back to "unknown error".
void WindowTest::uploadLineTable() {
    const std::pair<int32_t, const char*> table[] = {
        {1, "R62 in Upload mode"}, {-1, "Err comm"},     {-2, "No answer"},     {-3, "Bad answer"},
        {0, "unknown error"},      {2, "unknown error"}, {-4, "unknown error"},
    };
    for (const auto& [result, line] : table) QCOMPARE(TForm1::UploadLine(result), QString(line));
}

// A repeated Init reuses the driver object and replaces the memo's content, so the lines compare
// equal instead of doubling.
void WindowTest::initTwice() {
    Rig rig;
    auto [converter, board] = rig.AddBoard();
    TForm1 form;
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    TVAZEZ8* first = BoardDriver.load();
    const QStringList lines = MemoLines(form);
    QCOMPARE(lines.first(), QStringLiteral("Firmware 1.31"));

    // Again with the board still open.
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QCOMPARE(BoardDriver.load(), first);
    QCOMPARE(form.LastInit(), TForm1::InitOutcome::Ok);
    QCOMPARE(MemoLines(form), lines);
    QVERIFY(rig.messages.empty());
    QVERIFY(first->Opened);
}

// Unlike a failed first Init, a failed later one leaves the group box on screen. The memo is
// emptied all the same, so a visible group box does not mean that a board is open.
void WindowTest::laterFailedInitKeepsGroupBox() {
    Rig rig;
    auto [converter, board] = rig.AddBoard();
    TForm1 form;
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QVERIFY(form.gBoxR62->isVisibleTo(&form));

    converter->unplugged = true;
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QCOMPARE(rig.messages, std::vector<std::string>{kNoDevice});
    QCOMPARE(form.Memo1->toPlainText(), QString());
    QVERIFY(form.gBoxR62->isVisibleTo(&form));
}

void WindowTest::closeBeforeInit() {
    Rig rig;
    auto [converter, board] = rig.AddBoard();
    auto* form = new TForm1;
    form->show();
    QVERIFY(form->close());
    QCOMPARE(BoardDriver.load(), nullptr);
    // An empty call list shows that building, showing and closing the window make no driver call
    // on the converter. The driver object is created by Init, so there is none to free here.
    QVERIFY(converter->calls.empty());
    delete form;
}

void WindowTest::closeAfterFailedInit() {
    Rig rig;
    auto [converter, board] = rig.AddBoard();
    // The scan opens the converter; opening it again for the board raises.
    sim::Fault raise;
    // raise makes the call throw instead of returning a status, and skip lets the scan's Open
    // through first. Init must turn the exception into the "Device not compatible" message.
    raise.raise = true;
    raise.skip = 1;
    converter->SetFault(sim::Call::Open, raise);
    TForm1 form;
    form.show();
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QCOMPARE(rig.messages, std::vector<std::string>{"Device not compatible"});
    QCOMPARE(form.Memo1->toPlainText(), QString());
    QVERIFY(!form.gBoxR62->isVisibleTo(&form));
    TVAZEZ8* driver = BoardDriver.load();
    QVERIFY(driver && !driver->Opened);

    // Taken after the failed Init, so the comparison at the end shows that closing a window whose
    // driver is not open makes no further call on the converter.
    const size_t calls = converter->calls.size();
    QVERIFY(form.close());
    QCOMPARE(BoardDriver.load(), driver); // not freed
    QCOMPARE(converter->calls.size(), calls);
}

void WindowTest::closeAfterInit() {
    Rig rig;
    auto [converter, board] = rig.AddBoard();
    TForm1 form;
    form.show();
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    // Init itself opens and closes the converter while scanning, so the close is judged by the
    // growth of these counts and not by their totals.
    const size_t closes = converter->CountCalls(sim::Call::Close);
    const size_t frames = board->frames.size();

    // With the board open, closing the window does both things: it closes the device and frees the
    // driver object. Compare closeButton, where the device is closed first and the object outlives
    // the window's close.
    QVERIFY(form.close());
    QCOMPARE(BoardDriver.load(), nullptr);
    QCOMPARE(converter->CountCalls(sim::Call::Close), closes + 1);
    QVERIFY(!converter->open);
    // The board's stop command went out once.
    QCOMPARE(board->frames.size(), frames + 1);
    QCOMPARE(board->frames.back().front(), sim::kCmdStop88);
}

namespace {

using Arrange = std::function<void(Rig&, sim::Converter&)>;

} // namespace

// The macro has to stand at global scope, which is why the unnamed namespace ends before it.
// Without it a std::function could not be stored in the QVariant of a test data column or fetched
// from it.
Q_DECLARE_METATYPE(Arrange)

void WindowTest::failedFirstInitThenReplug_data() {
    QTest::addColumn<Arrange>("arrange");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("boxes");

    // This is the one row that expects an error box. Here the very first Open fails, while in the
    // others the scan has already opened the device, and that turns error reporting off.
    QTest::newRow("the scan's open fails")
        << Arrange([](Rig&, sim::Converter& c) {
               c.SetFault(sim::Call::Open, {.status = 2, .times = 1});
           })
        << QString::fromLatin1(kNoDevice)
        << QStringList{QStringLiteral("FT_Open - Device not found...")};
    // The skip of 1 lets the scan's Open succeed, so the failure meets the second Open, the one
    // made for the board. The rows below use the same skip on Write and Read to get past the first
    // such call.
    QTest::newRow("the board's open fails") << Arrange([](Rig&, sim::Converter& c) {
        c.SetFault(sim::Call::Open, {.status = 4, .times = 1, .skip = 1});
    }) << QStringLiteral("Device not compatible")
                                            << QStringList();
    QTest::newRow("identification raises") << Arrange([](Rig&, sim::Converter& c) {
        c.SetFault(sim::Call::Write, {.raise = true, .skip = 1});
    }) << QStringLiteral("Device not compatible")
                                           << QStringList();
    QTest::newRow("unplugged during identification") << Arrange([](Rig& rig, sim::Converter& c) {
        // Two counted Open calls mean that the scan's and the board's have both been made, so the
        // converter disappears at a pump after the second one, while the board is being
        // identified.
        rig.on_pump = [&c] {
            if (c.CountCalls(sim::Call::Open) == 2) c.unplugged = true;
        };
    }) << QStringLiteral("Device not compatible") << QStringList();
    QTest::newRow("identification reads fail") << Arrange([](Rig&, sim::Converter& c) {
        c.SetFault(sim::Call::Read, {.status = 4, .skip = 1});
    }) << QStringLiteral("Device not compatible")
                                               << QStringList();
}

// Whatever stopped the first Init, a second one on the same window must work fully, through to
// upload mode, and the close must then free the driver. This catches state left behind by the
// failed attempt.
void WindowTest::failedFirstInitThenReplug() {
    QFETCH(Arrange, arrange);
    QFETCH(QString, message);
    QFETCH(QStringList, boxes);

    // Counted before the rig exists and compared after the inner block has destroyed the window
    // and the rig, so a thread left over from either Init shows up as a difference.
    const size_t threads = TThread::Count();
    {
        Rig rig;
        auto [converter, board] = rig.AddBoard();
        TForm1 form;
        form.show();
        arrange(rig, *converter);
        QTest::mouseClick(form.Button1, Qt::LeftButton);
        QCOMPARE(rig.messages, std::vector<std::string>{message.toStdString()});
        QStringList shown;
        for (const auto& e : rig.errors) shown << QString::fromStdString(e);
        QCOMPARE(shown, boxes);
        QVERIFY(!form.gBoxR62->isVisibleTo(&form));

        // Unplugged and plugged again.
        rig.on_pump = nullptr;
        // Some rows set faults without a limit on their number, so they would also break the
        // second Init if they stayed.
        converter->ClearFaults();
        converter->unplugged = false;
        // Dropping the first Init's message lets the later check for an empty list speak for the
        // retry and the upload alone.
        rig.messages.clear();
        QTest::mouseClick(form.Button1, Qt::LeftButton);
        QCOMPARE(form.LastInit(), TForm1::InitOutcome::Ok);
        QCOMPARE(MemoLines(form), QStringList({QStringLiteral("Firmware 1.31"), QString()})
                                      << InfoLines());
        QTest::mouseClick(form.Button32, Qt::LeftButton);
        QCOMPARE(MemoLines(form).last(), QStringLiteral("R62 in Upload mode"));
        QVERIFY(board->in_upload_mode);
        QVERIFY(rig.messages.empty());

        QVERIFY(form.close());
        QCOMPARE(BoardDriver.load(), nullptr);
        QVERIFY(!converter->open);
    }
    // The acquisition threads of both Inits never ran, and are gone with their driver.
    QCOMPARE(TThread::Count(), threads);
}

// Checks that a running acquisition thread does not take bytes that the window's own commands are
// waiting for. Were a reply lost to it, Init or the upload would report a failure, or the thread's
// stream would not be empty.
void WindowTest::resumedWorkerTakesNoReply() {
    const size_t threads = TThread::Count();
    {
        Rig rig;
        auto [converter, board] = rig.AddBoard();
        TForm1 form;
        form.show();
        // A client of the driver resumes each acquisition thread as soon as it exists,
        // while the window's own sequence goes on; it collects whatever it reads.
        TFTDIThread* resumed = nullptr;
        int resumes = 0;
        rig.on_pump = [&] {
            TFTDIThread* t = AcqThread.load();
            TVAZEZ8* d = BoardDriver.load();
            // The next thread may get the address of the one before, which has freed
            // itself: the pointer is forgotten while there is no thread.
            if (!t) resumed = nullptr;
            // Each thread is resumed once: the pointer comparison filters out later pumps that see
            // the same thread. The driver is needed too, as its Measuring flag is set next.
            if (!t || t == resumed || !d) return;
            resumed = t;
            ++resumes;
            // Set before Resume so that the thread finds the flag on from its first step.
            d->Measuring = true;
            t->Resume();
        };
        QTest::mouseClick(form.Button1, Qt::LeftButton);
        QCOMPARE(form.LastInit(), TForm1::InitOutcome::Ok);
        QCOMPARE(MemoLines(form).first(), QStringLiteral("Firmware 1.31"));
        QTest::mouseClick(form.Button32, Qt::LeftButton);
        QCOMPARE(MemoLines(form).last(), QStringLiteral("R62 in Upload mode"));
        QTest::mouseClick(form.Button33, Qt::LeftButton);
        QVERIFY(!converter->open);
        QTest::mouseClick(form.Button1, Qt::LeftButton);
        QCOMPARE(form.LastInit(), TForm1::InitOutcome::Ok);
        QCOMPARE(MemoLines(form), QStringList({QStringLiteral("Firmware 1.31"), QString()})
                                      << InfoLines());
        // One thread for each of the two Inits. This also proves that the hook did its work, since
        // without a resumed thread the other checks would pass for no reason.
        QCOMPARE(resumes, 2);
        TVAZEZ8* driver = BoardDriver.load();
        QVERIFY(driver);
        // The stream collects what the thread reads, so zero bytes means it took none of the
        // replies.
        QCOMPARE(driver->AcqStream->Size(), int64_t(0));
        QVERIFY(rig.messages.empty());
        QVERIFY(rig.errors.empty());

        rig.on_pump = nullptr;
        QVERIFY(form.close());
        QCOMPARE(BoardDriver.load(), nullptr);
    }
    // Both threads were halted by a stop, let go of, and have ended and freed themselves.
    QTRY_COMPARE(TThread::Count(), threads);
}

// The Close button closes the device but keeps the driver object, while closing the window on an
// open board also frees it. Once the button has been used, the window's close finds nothing open
// and leaves the object, which the rig then deletes.
void WindowTest::closeButton() {
    Rig rig;
    auto [converter, board] = rig.AddBoard();
    TForm1 form;
    form.show();
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    TVAZEZ8* driver = BoardDriver.load();

    QTest::mouseClick(form.Button33, Qt::LeftButton);
    QVERIFY(!converter->open);
    QCOMPARE(BoardDriver.load(), driver); // kept
    QVERIFY(!driver->Opened);
    const size_t calls = converter->calls.size();

    // A second Close and the window's close find no open board.
    QTest::mouseClick(form.Button33, Qt::LeftButton);
    QVERIFY(form.close());
    QCOMPARE(converter->calls.size(), calls);
    QCOMPARE(BoardDriver.load(), driver);
}

void WindowTest::inputDuringInit() {
    Rig rig;
    auto [converter, board] = rig.AddBoard();
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    int during = 0;
    // Built up with && over the pumps, so one pump with an enabled button or an idle window makes
    // it false for good.
    bool all_disabled = true;
    size_t lists = 0;
    rig.on_pump = [&] {
        ++during;
        all_disabled = all_disabled && form.Busy() && !form.Button1->isEnabled() &&
                       !form.Button32->isEnabled() && !form.Button33->isEnabled();
        // The attempts are made at the first pump alone, while later pumps go on checking the
        // disabled state.
        if (during == 1) {
            lists = converter->CountCalls(sim::Call::ListDevices);
            // Clicks on disabled buttons, a handler called all the same, a close request.
            QTest::mouseClick(form.Button1, Qt::LeftButton);
            QTest::mouseClick(form.Button33, Qt::LeftButton);
            // A direct call gets past the disabled button, so here it is the window's busy state
            // that must turn the second Init away, and likewise the Close action on the next line.
            form.Button1Click(form.Button1);
            form.Button30Click(form.Button33);
            form.close();
            // QVERIFY inside the hook returns from the hook and not from the test. The failure is
            // recorded, but the operation goes on.
            QVERIFY(form.ClosePending());
            QVERIFY(form.isVisible());
        }
    };
    form.Button1->setFocus();
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    // Removed before the deferred close runs, because that close pumps as well and the hook's
    // checks are meant for Init.
    rig.on_pump = nullptr;

    QVERIFY(during > 0);
    // A disabled widget loses its focus, so the window has to give it back when the buttons are
    // enabled again.
    QCOMPARE(form.focusWidget(), form.Button1);
    QVERIFY(all_disabled);
    // No second scan started inside the first.
    QCOMPARE(converter->CountCalls(sim::Call::ListDevices), lists);
    QCOMPARE(form.LastInit(), TForm1::InitOutcome::Ok);
    QCOMPARE(MemoLines(form).first(), QStringLiteral("Firmware 1.31"));
    QVERIFY(form.Button1->isEnabled());
    // The deferred close runs once the Init has ended, and closes the board.
    QVERIFY(BoardDriver.load() != nullptr);
    // The handler has returned with the window still open and the driver in place. The close needs
    // the event loop, which QTRY_VERIFY keeps running until the condition holds or its time is up.
    QTRY_VERIFY(!form.isVisible());
    QCOMPARE(BoardDriver.load(), nullptr);
    QVERIFY(!converter->open);
    QVERIFY(!form.ClosePending());
}

void WindowTest::closeDuringBoot() {
    Rig rig;
    auto [converter, board] = rig.AddBoard();
    TForm1 form;
    form.show();
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    TVAZEZ8* driver = BoardDriver.load();

    // A close asked for during "-> Boot" waits for it; one asked for while the close
    // itself waits on the board is that same close.
    bool booting = true;
    int close_pumps = 0;
    rig.on_pump = [&] {
        if (booting) {
            // The request is repeated at each pump of the upload, and all of them together must
            // lead to one close, which the count at the end checks.
            form.close();
            QVERIFY(form.ClosePending());
            QCOMPARE(BoardDriver.load(), driver);
        } else {
            ++close_pumps;
            form.close();
            // During the close itself a new request must not be put off for later, or a second
            // close would follow the first.
            QVERIFY(!form.ClosePending());
        }
    };
    QTest::mouseClick(form.Button32, Qt::LeftButton);
    // Switched before anything runs the event loop again, so that the hook treats the pumps of the
    // deferred close as such.
    booting = false;
    QCOMPARE(MemoLines(form).last(), QStringLiteral("R62 in Upload mode"));
    QVERIFY(form.isVisible());
    QCOMPARE(BoardDriver.load(), driver);
    const size_t closes = converter->CountCalls(sim::Call::Close);

    QTRY_COMPARE(BoardDriver.load(), nullptr);
    QVERIFY(close_pumps > 0);
    QVERIFY(!form.isVisible());
    // Leaves time for a second, unwanted close to come through before the calls are counted.
    QTest::qWait(20);
    QCOMPARE(converter->CountCalls(sim::Call::Close), closes + 1);
}

namespace {

// Calls `seen` with each event that reaches the watched object.
class EventWatch : public QObject {
  public:
    explicit EventWatch(std::function<void(QEvent*)> seen) : seen_(std::move(seen)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        seen_(event);
        // The base class returns false, so the event goes on to the watched object and watching
        // does not change what the window does.
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void(QEvent*)> seen_;
};

// A key pressed and released on the window, delivered where the window's focus is.
void Type(QWindow* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // The key goes to the window and not to a chosen widget, so Qt picks the receiver by focus.
    // Tests can thus see whether a key would have reached the memo.
    QTest::keyClick(window, key, modifiers);
}

} // namespace

void WindowTest::closeHidesWindowFirst() {
    Rig rig;
    auto [converter, board] = rig.AddBoard();
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QCOMPARE(form.LastInit(), TForm1::InitOutcome::Ok);

    // The window leaves the screen when the close is accepted, before the board's
    // close has sent anything; the application's loop ends after that close.
    const size_t frames = board->frames.size();
    // The starting 0 cannot pass for a good result. Init has already sent frames, so if no Hide
    // event came, the comparison with frames would fail.
    size_t frames_at_hide = 0;
    EventWatch watch([&](QEvent* event) {
        if (event->type() == QEvent::Hide) frames_at_hide = board->frames.size();
    });
    form.installEventFilter(&watch);
    int close_pumps = 0;
    bool shown_meanwhile = false;
    rig.on_pump = [&] {
        ++close_pumps;
        shown_meanwhile = shown_meanwhile || form.isVisible();
    };
    // Queued so that the close happens inside the application's loop started below, which has to
    // end by itself once the window is gone.
    QTimer::singleShot(0, &form, &QWidget::close);
    // Only there so that a loop that never ends fails instead of hanging.
    QTimer guard;
    guard.setSingleShot(true);
    // Leaving with 2 makes the comparison of exec's result with 0 fail.
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    guard.start(20000);
    QCOMPARE(QApplication::exec(), 0);
    guard.stop();
    form.removeEventFilter(&watch);

    QCOMPARE(frames_at_hide, frames);
    QVERIFY(close_pumps > 0);
    QVERIFY(!shown_meanwhile);
    QVERIFY(board->frames.size() > frames);
    QCOMPARE(BoardDriver.load(), nullptr);
    QVERIFY(!converter->open);
}

// Keys, clicks and a paste sent during an operation must neither change the memo nor move the
// focus, nor start anything when the operation ends and the buttons are enabled again.
void WindowTest::keysDuringOperation() {
    Rig rig;
    auto [converter, board] = rig.AddBoard();
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QWindow* window = form.windowHandle();
    // A known text on the clipboard, so that a paste that got through would show in the memo
    // comparison.
    QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));

    const QStringList init = QStringList({QStringLiteral("Firmware 1.31"), QString()})
                             << InfoLines();
    const struct {
        QPushButton* button;
        QStringList lines;
    } operations[] = {
        {form.Button1, init},
        {form.Button32, QStringList(init) << QStringLiteral("R62 in Upload mode")},
        // Init again over the lines of the last one.
        {form.Button1, init},
    };
    // The rows build on each other: the upload needs the board opened by the first Init, and the
    // last Init must replace the upload line as well.
    for (const auto& op : operations) {
        op.button->setFocus();
        int pumps = 0;
        bool memo_focused = false;
        rig.on_pump = [&] {
            memo_focused = memo_focused || form.focusWidget() == form.Memo1;
            // Input is sent at the first pump alone. The later ones just watch the focus, because
            // a Tab or click handled late would show up there.
            if (++pumps > 1) return;
            // Return, Space on the pressed button, text, Tab towards the memo, a click
            // into it, a paste.
            for (Qt::Key key : {Qt::Key_Return, Qt::Key_Return, Qt::Key_Space, Qt::Key_O, Qt::Key_O,
                                Qt::Key_P, Qt::Key_S, Qt::Key_Tab, Qt::Key_Tab})
                Type(window, key);
            QTest::mouseClick(form.Memo1->viewport(), Qt::LeftButton);
            for (Qt::Key key : {Qt::Key_X, Qt::Key_Return}) Type(window, key);
            Type(window, Qt::Key_V, Qt::ControlModifier);
            memo_focused = memo_focused || form.focusWidget() == form.Memo1;
        };
        QTest::mouseClick(op.button, Qt::LeftButton);
        rig.on_pump = nullptr;

        QVERIFY(pumps > 0);
        QVERIFY(!memo_focused);
        // An exact comparison, so a stray character, a line break from Return, the pasted text or
        // lines from a second run would each make it fail.
        QCOMPARE(MemoLines(form), op.lines);
        QCOMPARE(form.focusWidget(), op.button);
    }

    // Once the operation has ended the memo is editable again.
    form.Memo1->setFocus();
    Type(window, Qt::Key_X);
    QVERIFY(form.Memo1->toPlainText().contains(QLatin1Char('x')));
}

void WindowTest::busyFeedback() {
    Rig rig;
    auto [converter, board] = rig.AddBoard();
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    // The greyed buttons are painted before the operation's first pause.
    const uint32_t start = platform::GetTickCount();
    int64_t painted_after = -1;
    EventWatch watch([&](QEvent* event) {
        // Keeps the first paint of the disabled button. The -1 means none yet, and paints while
        // the button is enabled do not count.
        if (event->type() == QEvent::Paint && !form.Button1->isEnabled() && painted_after < 0)
            painted_after = int64_t(platform::GetTickCount() - start);
    });
    form.Button1->installEventFilter(&watch);
    Qt::CursorShape window_cursor = Qt::ArrowCursor;
    Qt::CursorShape memo_cursor = Qt::ArrowCursor;
    rig.on_pump = [&] {
        window_cursor = form.cursor().shape();
        // The memo's viewport has a cursor of its own, the text beam, which hides the window's. It
        // therefore has to be changed to the wait cursor and put back separately.
        memo_cursor = form.Memo1->viewport()->cursor().shape();
    };
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    rig.on_pump = nullptr;
    form.Button1->removeEventFilter(&watch);

    QCOMPARE(form.LastInit(), TForm1::InitOutcome::Ok);
    QCOMPARE(painted_after, int64_t(0));
    QCOMPARE(window_cursor, Qt::WaitCursor);
    QCOMPARE(memo_cursor, Qt::WaitCursor);
    QCOMPARE(form.cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(form.Memo1->viewport()->cursor().shape(), Qt::IBeamCursor);
}

void WindowTest::newestLineInView() {
    Rig rig;
    auto [converter, board] = rig.AddBoard();
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Init gives seven lines and each click on "-> Boot" adds one, so thirteen clicks bring the
    // memo to twenty.
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    while (MemoLines(form).size() < 20) QTest::mouseClick(form.Button32, Qt::LeftButton);
    QCOMPARE(MemoLines(form).size(), 20);

    QPlainTextEdit* memo = form.Memo1;
    // A cursor on a block stands at its start. The start and the end of the last line are checked
    // separately, so the line must be in view over its whole length.
    QTextCursor last(memo->document()->lastBlock());
    QTextCursor end(memo->document());
    end.movePosition(QTextCursor::End);
    const QRect view = memo->viewport()->rect();
    QVERIFY(view.contains(memo->cursorRect(last)));
    QVERIFY(view.contains(memo->cursorRect(end)));
    // Twenty lines do not fit: the first ones have scrolled out, no scroll bar shows.
    QVERIFY(!view.contains(memo->cursorRect(QTextCursor(memo->document()->firstBlock()))));
    QVERIFY(!memo->verticalScrollBar()->isVisible());
}

// A text editor can take Tab as a character. Here it must move the focus on to Close, and
// Shift+Tab back to Init, while the unchanged text shows that no tab was typed.
void WindowTest::tabLeavesMemo() {
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const struct {
        Qt::Key key;
        QWidget* next;
    } table[] = {{Qt::Key_Tab, form.Button33}, {Qt::Key_Backtab, form.Button1}};
    for (const auto& row : table) {
        form.Memo1->setFocus();
        Type(form.windowHandle(), row.key);
        QCOMPARE(form.focusWidget(), row.next);
    }
    QCOMPARE(form.Memo1->toPlainText(), QStringLiteral("Memo1"));
}

void WindowTest::exceptionInHandler() {
    Rig rig;
    auto [converter, board] = rig.AddBoard();
    TForm1 form;
    // Thrown from inside the pump, this passes through the driver's and the window's code up to
    // the button handler, which must report its text in an error box.
    rig.on_pump = [] { throw std::runtime_error("pump failed"); };
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    rig.on_pump = nullptr;
    QCOMPARE(rig.errors, std::vector<std::string>{"pump failed"});
    QCOMPARE(form.LastInit(), TForm1::InitOutcome::Failed);
    // The handler's remaining steps did not run; the window stays usable.
    QVERIFY(!form.gBoxR62->isVisibleTo(&form));
    QVERIFY(form.Button1->isEnabled());
    // The busy state has to be released on the exception's way out too, otherwise the window would
    // turn away further commands.
    QVERIFY(!form.Busy());
}

// The window is never shown, and its buttons are run by app::RunButtons. The rows give its exit
// codes: no board, Init alone, Init with upload, and an upload the board refuses.
void WindowTest::headlessRun() {
    const struct {
        bool board;
        bool refuse;
        bool boot;
        int code;
    } table[] = {
        {false, false, false, app::kExitNoDevice},
        {true, false, false, app::kExitOk},
        {true, false, true, app::kExitOk},
        {true, true, true, app::kExitUpload},
    };
    for (const auto& row : table) {
        Rig rig;
        std::shared_ptr<sim::Board> board;
        std::shared_ptr<sim::Converter> converter;
        if (row.board) std::tie(converter, board) = rig.AddBoard();
        if (row.refuse) board->upload_status = 2;
        TForm1 form;
        QStringList printed;
        // Connected before the run so that the first line is caught too. The lines sent out must
        // match the memo one for one, blank line included.
        connect(&form, &TForm1::MemoLine, [&](const QString& line) { printed << line; });
        QCOMPARE(app::RunButtons(form, row.boot), row.code);
        QCOMPARE(printed, MemoLines(form));
        if (row.boot) QCOMPARE(printed.last(), TForm1::UploadLine(form.LastUpload()));
    }
}

namespace {

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QThread* thread = nullptr;
};

// Runs `show`, then waits until a modal box has come up, notes what it shows and
// closes it.
SeenBox CatchBox(const std::function<void()>& show) {
    SeenBox seen;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen = {box->windowTitle(), box->text(), box->icon(), box->thread()};
            box->accept();
        }
    });
    // Started before show, because a call that waits on its box would not return until the timer
    // had closed it.
    poll.start(10);
    show();
    QElapsedTimer waited;
    waited.start();
    while (seen.text.isNull() && waited.elapsed() < 5000) QTest::qWait(10);
    return seen;
}

} // namespace

void WindowTest::boxText() {
    // Pairs are taken from left to right, and either order counts as one break. In "\n\r\n" the
    // first two become one line feed and the last stays, giving two. In "\r\n\r" the first two are
    // used up and the lone carriage return is kept. Single characters pass unchanged.
    const std::pair<const char*, const char*> table[] = {
        {"a\n\rb", "a\nb"},     {"a\r\nb", "a\nb"},
        {"a\n\r\nb", "a\n\nb"}, {"a\n\r\n\rb", "a\n\nb"},
        {"a\r\n\rb", "a\n\rb"}, {"a\nb\rc", "a\nb\rc"},
        {"\n\r", "\n"},         {"", ""},
    };
    for (const auto& [text, shown] : table)
        QCOMPARE(app::BoxText(text), QString::fromLatin1(shown));
}

void WindowTest::guiHooks() {
    // The message box takes its title from this name, as checked below.
    QCoreApplication::setApplicationName(QStringLiteral("r62-update"));
    const platform::UiHooks hooks = app::GuiHooks(nullptr);

    // The pump handles what is pending.
    bool ran = false;
    // A queued call waits in the event queue, so ran stays false until the pump handles it.
    QMetaObject::invokeMethod(
        qApp, [&] { ran = true; }, Qt::QueuedConnection);
    hooks.pump();
    QVERIFY(ran);

    // The two sentences on two lines: the line feed and carriage return are one break.
    SeenBox message = CatchBox([&] { hooks.message_box(kNoDevice); });
    QCOMPARE(message.text,
             QStringLiteral("No device found\nUnplug and plug the device before retry"));
    QCOMPARE(message.title, QStringLiteral("r62-update"));
    QCOMPARE(message.icon, QMessageBox::NoIcon);

    const std::string text = "FT_Read - General IO error...";
    SeenBox error = CatchBox([&] { hooks.error_box(text); });
    QCOMPARE(error.text, QString::fromStdString(text));
    QCOMPARE(error.icon, QMessageBox::Critical);

    // From another thread: the caller does not wait, the box comes up on the GUI thread.
    SeenBox marshalled = CatchBox([&] {
        std::thread worker([&] { hooks.error_box(text); });
        // Joining blocks the GUI thread. If error_box waited for its box to be shown or closed,
        // the two threads would wait for each other for good, so getting past this line proves
        // that the call returns at once.
        worker.join();
    });
    QCOMPARE(marshalled.text, QString::fromStdString(text));
    QCOMPARE(marshalled.icon, QMessageBox::Critical);
    QCOMPARE(marshalled.thread, QCoreApplication::instance()->thread());
}

// Creates the QApplication that the widgets need and runs the slots. The generated code is
// included after it because a class with Q_OBJECT in a source file needs its meta-object code in
// the same file.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
