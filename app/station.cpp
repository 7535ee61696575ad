/*
 * Runs one board, or with --wait a series of them, and hands each uploaded board to the command
 * after --. RunStation compares the converters present with those already looked at, and gives
 * RunBoardAmong the list to hide. That function puts a StationBackend in front of the current
 * backend while the form scans, then restores it, closes the form and runs the command. The
 * converters the wrapper noted go back into the list, so that a silent one is passed over until it
 * is unplugged. Options must have passed CheckStationOptions first, since the later parsing relies
 * on it.
 */
#include "app/station.h"

#include "app/console_view.h"
#include "app/converter_info.h"
#include "app/form.h"
#include "app/interrupt.h"
#include "app/output.h"
#include "d2xx/selection.h"
#include "platform/text.h"
#include "platform/wait.h"

#ifdef R62_HAVE_SYSFS
#include "d2xx/port_in_use.h"
#endif

#include <algorithm>
#include <cstdio>
#include <memory>

namespace app {

namespace {

using d2xx::DWORD;
using d2xx::FT_HANDLE;
using d2xx::FT_STATUS;
using d2xx::PortInfo;

// The converters of `all` that are not in `hidden`, each entry of `hidden` standing for
// one converter (clones may share a serial number and, without ports, look the same).
std::vector<size_t> Shown(const std::vector<PortInfo>& all, std::vector<PortInfo> hidden) {
    // `hidden` is a copy because each match is erased from it. With two identical converters A, A
    // and then B, hiding one A gives the positions 1 and 2: the second A is still shown.
    std::vector<size_t> shown;
    for (size_t i = 0; i < all.size(); ++i) {
        auto it = std::find(hidden.begin(), hidden.end(), all[i]);
        if (it != hidden.end())
            hidden.erase(it);
        else
            shown.push_back(i);
    }
    return shown;
}

// What the board scan of a station sees: the converters not looked at yet. Records the
// converters it was asked to open, and the last one it opened.
class StationBackend : public d2xx::ForwardingBackend {
  public:
    StationBackend(std::shared_ptr<Backend> inner, std::vector<PortInfo> hidden)
        : ForwardingBackend(std::move(inner)), hidden_(std::move(hidden)) {}

    std::vector<PortInfo> Ports() override {
        std::vector<PortInfo> all = inner_->Ports();
        std::vector<PortInfo> out;
        for (size_t i : Shown(all, hidden_)) out.push_back(all[i]);
        return out;
    }
    FT_STATUS ListDevices(void* arg1, void* arg2, DWORD flags) override {
        std::vector<size_t> shown;
        auto count = [&](bool) {
            // The list is taken afresh at each count, and the text callback below uses the same
            // `shown`, so it depends on the count having run first.
            shown = Shown(inner_->Ports(), hidden_);
            return static_cast<DWORD>(shown.size());
        };
        const DWORD text_flags =
            flags & (d2xx::FT_OPEN_BY_SERIAL_NUMBER | d2xx::FT_OPEN_BY_DESCRIPTION);
        return d2xx::AnswerListDevices(arg1, arg2, flags, count, [&](DWORD index, char* out) {
            // The caller's index counts the visible converters and the inner backend's counts all
            // of them. With the first converter hidden, index 0 becomes 1 here. Listing by index
            // passes that number in the pointer argument.
            return inner_->ListDevices(reinterpret_cast<void*>(uintptr_t(shown[index])), out,
                                       d2xx::FT_LIST_BY_INDEX | text_flags);
        });
    }
    FT_STATUS Open(int index, FT_HANDLE* handle) override {
        const std::vector<PortInfo> all = inner_->Ports();
        const std::vector<size_t> shown = Shown(all, hidden_);
        // The index is in the visible list, which may have shrunk since the caller counted; a
        // stale one is answered as a missing device.
        if (index < 0 || static_cast<size_t>(index) >= shown.size())
            return d2xx::FT_DEVICE_NOT_FOUND;
        const PortInfo& info = all[shown[size_t(index)]];
        // Noted before the open is tried, so a converter that cannot be opened counts as looked at
        // too. Opening it again does not add a second entry.
        if (std::find(looked_at_.begin(), looked_at_.end(), info) == looked_at_.end())
            looked_at_.push_back(info);
        const FT_STATUS st = inner_->Open(int(shown[size_t(index)]), handle);
        // A failed open leaves the previous value, so after the scan this is the converter that
        // was last really opened.
        if (st == d2xx::FT_OK) last_opened_ = info;
        return st;
    }

    const std::vector<PortInfo>& LookedAt() const { return looked_at_; }
    const PortInfo& LastOpened() const { return last_opened_; }

  private:
    std::vector<PortInfo> hidden_;
    std::vector<PortInfo> looked_at_;
    PortInfo last_opened_;
};

// The console, less the "No device found" box: in a station a scan that finds no board
// is no result, only a converter to pass over.
class StationView : public ConsoleView {
  public:
    void ShowBox(const std::string& text) override {
        // Searching backwards from position 0 can match at the start only, so this is a prefix
        // test. Boxes with another beginning are shown as usual.
        if (text.rfind("No device found", 0) != 0) ConsoleView::ShowBox(text);
    }
};

std::string SerialDevice(const std::string& backend, const std::string& port) {
#ifdef R62_HAVE_SYSFS
    // Only the libftdi backend's ports are the system's; the kernel's driver has the
    // converter again once it is closed.
    if (backend == "libftdi" && !port.empty()) {
        const std::string tty = d2xx::ConverterTty({}, port);
        if (!tty.empty()) return "/dev/" + tty;
    }
#else
    (void)backend;
    (void)port;
#endif
    return {};
}

std::string Describe(const PortInfo& info) {
    std::string text = "s/n " + platform::EscapeControls(platform::ConverterText(info.serial));
    if (!info.port.empty()) text += " on port " + platform::EscapeControls(info.port);
    return text;
}

// Blocks until the converters the backend lists differ from `known`.
void WaitForChange(d2xx::Backend& backend, const std::vector<PortInfo>& known) {
    for (;;) {
        // The epoch is read before the list, so a change that comes after the listing is also
        // later than the epoch given to the wait. The loop compares the list again after each
        // wake, so waking without a change does no harm.
        const uint64_t seen = platform::WaitEpoch();
        if (backend.Ports() != known) return;
        backend.WaitForPorts(known, platform::kWaitForever, seen);
    }
}

// `hidden` is null for a single run: nothing is hidden and the console shows every box. A station
// passes its list, even when it is empty, and gets the quieter view.
BoardRun RunBoardAmong(const Session& session, unsigned number,
                       const std::vector<PortInfo>* hidden) {
    const Options& options = session.options;
    BoardRun run;
    const auto base = d2xx::CurrentBackend();
    auto station =
        std::make_shared<StationBackend>(base, hidden ? *hidden : std::vector<PortInfo>{});
    StationView quiet;
    ConsoleView console;
    // The cast gives both arms the type FormView&; without it the quiet view would be taken as a
    // ConsoleView.
    FormView& view = hidden ? static_cast<FormView&>(quiet) : console;
    Form form(view);
    d2xx::SetBackend(station);
    run.code = RunButtons(form, options.boot);
    // The base must be back before NotFoundText runs: that looks for a SelectingBackend as the
    // current backend, and would return an empty text for the station's wrapper.
    d2xx::SetBackend(base);
    // A board that answered but is not compatible is a board as well: the station counts it and
    // asks for its removal instead of passing on in silence.
    run.board = form.LastInit() == InitOutcome::Ok || form.LastInit() == InitOutcome::NotCompatible;
    run.converter = station->LastOpened();
    run.looked_at = station->LookedAt();
    if (run.code == kExitNoDevice && !hidden && !session.selection.Empty())
        Fail(NotFoundText(session.selection));
    HandoffBoard& handed = run.handed;
    // Read before the form closes below, while the converter is still open.
    if (form.LastInit() == InitOutcome::Ok) {
        const ConverterInfo info = ReadConverterInfo();
        if (info.info_status == 0) {
            handed.serial = info.serial;
            handed.description = info.description;
        }
    }
    // Closing comes before SerialDevice, because the kernel's serial port for the converter is
    // back only after that.
    if (form.RequestClose()) form.Closing();
    // When the open converter's details could not be read, the serial number from the listing is
    // used.
    if (handed.serial.empty()) handed.serial = run.converter.serial;
    handed.port = run.converter.port;
    handed.serial_device = SerialDevice(session.backend_name, handed.port);
    handed.firmware = form.LastFirmware();
    handed.board = number;
    handed.run_id = NewRunId(number);
    // The command runs for a board that --boot has just brought to success; in the other cases
    // handoff_ran is not set to true here.
    if (run.code != kExitOk || !options.boot || options.command.empty()) return run;
    uint32_t timeout_ms = platform::kWaitForever;
    // The result can be ignored because CheckStationOptions has already parsed this text. Without
    // the option the command may run without limit.
    if (options.then_timeout > 0) ParseSeconds(options.then_timeout_value, timeout_ms);
    PhaseScope handing_off(Phase::HandingOff);
    run.handoff = RunHandoff(options.command, handed, timeout_ms);
    AwaitInterruptEnd();
    run.handoff_ran = true;
    // The board itself went well, but a failed command replaces its code, so RunStation does not
    // count it as done.
    if (!HandoffSucceeded(run.handoff)) run.code = kExitHandoff;
    return run;
}

} // namespace

// Returns the text for the first rule broken, or an empty text when all hold. The order matters
// where a later check reads a value that an earlier one has established.
std::string CheckStationOptions(const Options& options) {
    if (!options.command.empty() && !options.boot)
        return "unexpected argument \"" + platform::Printable(options.command.front()) +
               "\" (a command after -- runs with --boot only)";
    if (options.wait && !options.init && !options.boot) return "--wait needs --init or --boot";
    if (options.wait && (options.list || options.screenshot > 0))
        return "--wait cannot be combined with --list or --screenshot";
    if (options.count > 1) return "--count given twice";
    if (options.then_timeout > 1) return "--then-timeout given twice";
    if (options.count > 0) {
        if (!options.wait) return "--count needs --wait";
        const std::string& n = options.count_value;
        // Nine digits at most keep the number within 999999999, so stoul cannot throw and the
        // result fits an unsigned int. The length is tested here because stoul is called on the
        // next line without a guard of its own.
        const bool digits =
            !n.empty() && n.size() <= 9 && n.find_first_not_of("0123456789") == std::string::npos;
        // Also refuses "0" and "000", which leaves 0 free to mean "no limit" in RunStation.
        if (!digits || std::stoul(n) == 0)
            return "--count=" + platform::Printable(n) + ": expected a number of boards, 1 or more";
    }
    if (options.then_timeout > 0) {
        if (options.command.empty()) return "--then-timeout needs a command after --";
        uint32_t ms = 0;
        if (!ParseSeconds(options.then_timeout_value, ms))
            return "--then-timeout=" + platform::Printable(options.then_timeout_value) +
                   ": expected seconds, more than 0 and at most 86400, such as 30 or 2.5";
    }
    // Just the command's first word must have text; empty arguments after it are allowed.
    if (!options.command.empty() && options.command.front().empty())
        return "the command after -- is empty";
    return {};
}

// A command without --wait comes this way too; RunStation then handles one board and returns its
// code.
bool StationWanted(const Options& options) {
    return options.wait || !options.command.empty();
}

BoardRun RunBoard(const Session& session, unsigned number) {
    return RunBoardAmong(session, number, nullptr);
}

int RunStation(const Session& session) {
    const Options& options = session.options;
    if (!options.wait) return RunBoard(session, 1).code;
    const unsigned count = options.count > 0 ? unsigned(std::stoul(options.count_value)) : 0;
    const auto base = d2xx::CurrentBackend();
    if (!base) return kExitSetup;
    // Converters looked at and still plugged in: never scanned again before they go.
    std::vector<PortInfo> seen;
    unsigned taken = 0;
    bool all_done = true;
    // Keeps the waiting line to once per wait: silent converters may come and go without printing
    // it again, and a finished board resets it.
    bool said = false;
    while (count == 0 || taken < count) {
        const std::vector<PortInfo> present = base->Ports();
        // Those of `seen` that are gone are forgotten.
        {
            std::vector<PortInfo> kept;
            std::vector<PortInfo> left = present;
            // Each entry uses up one present converter. If two identical ones were seen and one is
            // left, one entry is kept, so a twin plugged in later is scanned.
            for (const PortInfo& info : seen) {
                auto it = std::find(left.begin(), left.end(), info);
                if (it == left.end()) continue;
                left.erase(it);
                kept.push_back(info);
            }
            seen = std::move(kept);
        }
        if (Shown(present, seen).empty()) {
            if (!said) {
                std::fprintf(stderr, "Waiting for a board (Ctrl+C ends)\n");
                std::fflush(stderr);
                said = true;
            }
            PhaseScope waiting(Phase::Waiting);
            // Waits against the list this round decided on, so a converter plugged in since then
            // ends the wait at once.
            WaitForChange(*base, present);
            continue;
        }
        // The number is the one this board would get; a scan that finds no board leaves `taken`
        // alone, so the next scan uses it again.
        BoardRun run = RunBoardAmong(session, taken + 1, &seen);
        for (const PortInfo& info : run.looked_at)
            if (std::find(seen.begin(), seen.end(), info) == seen.end()) seen.push_back(info);
        if (!run.board) {
            // Nothing answered on them; they stay passed over until they go. Those the
            // scan did not get to (gone meanwhile, or the count failed) as well.
            for (size_t i : Shown(present, seen)) seen.push_back(present[i]);
            continue;
        }
        ++taken;
        said = false;
        // One failed board keeps this false for the rest of the run, but the station goes on to
        // the next.
        all_done = all_done && run.code == kExitOk;
        std::fprintf(stderr, "Board %u: %s: exit code %d\n", taken, Describe(run.converter).c_str(),
                     run.code);
        std::fflush(stderr);
        // Leaves before asking for removal: the last board may stay plugged in.
        if (count != 0 && taken >= count) break;
        std::fprintf(stderr, "Remove it for the next board\n");
        std::fflush(stderr);
        PhaseScope waiting(Phase::Waiting);
        // Other converters coming or going wake this loop but do not end it; it ends when this
        // board's converter is no longer listed. The next round then drops it from `seen`, so the
        // same converter can be taken again with another board.
        for (;;) {
            const uint64_t epoch = platform::WaitEpoch();
            const std::vector<PortInfo> now = base->Ports();
            if (std::find(now.begin(), now.end(), run.converter) == now.end()) break;
            base->WaitForPorts(now, platform::kWaitForever, epoch);
        }
    }
    // Reached once the requested count is met; without --count the loop has no end of its own.
    return all_done ? kExitOk : kExitSomeBoards;
}

} // namespace app
