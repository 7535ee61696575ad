// The "Update firmware" window's logic, whatever toolkit shows it: Init finds and
// identifies a board, "-> Boot" switches it into its upload mode, Close closes it and
// closing the window closes the board. A view shows what it asks for.
#pragma once

#include "app/converter_info.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app {

// What a toolkit provides to the form.
class FormView {
  public:
    virtual ~FormView() = default;
    virtual void ClearMemo() = 0;
    // One line, UTF-8, appended to the memo.
    virtual void AddLine(const std::string& line) = 0;
    // Shows the group box with "-> Boot".
    virtual void ShowBootGroup() = 0;
    // On while an operation runs: the controls take no input meanwhile.
    virtual void SetBusy(bool busy) = 0;
    // A simple modal message box.
    virtual void ShowBox(const std::string& text) = 0;
    // Closes the window: a close request that waited for an operation's end.
    virtual void CloseWindow() = 0;
};

enum class InitOutcome { NotRun, Ok, NoDevice, NotCompatible, Failed };

constexpr int kTagBoot = 31;
constexpr int kTagClose = 32;

class Form {
  public:
    explicit Form(FormView& view) : view_(view) {}
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;

    // "Init".
    void Init();
    // The buttons of the group box and "Close", told apart by their tag.
    void Button30(int tag);
    // Closes the board when one is open and frees the driver.
    void FormClose();
    void Show_Device_Info();

    // A request to close the window. True when it may close now: the caller then hides
    // the window and calls Closing(). While an operation runs it waits, and the view's
    // CloseWindow comes when the operation has ended.
    bool RequestClose();
    // The window's close: the board is closed.
    void Closing();

    // The memo line for a result of Enter_Upload_Mode.
    static std::string UploadLine(int32_t result);

    InitOutcome LastInit() const { return last_init_; }
    // Result of the last Enter_Upload_Mode, 0 before any.
    int32_t LastUpload() const { return last_upload_; }
    bool Busy() const { return busy_; }
    bool ClosePending() const { return close_pending_; }
    // The memo's lines since it was last cleared.
    const std::vector<std::string>& Lines() const { return lines_; }
    // What the last Init found: the scan's index (-1 for none), the firmware word (0 when
    // not read), and what the converter reported.
    int32_t LastIndex() const { return last_index_; }
    int32_t LastFirmware() const { return last_firmware_; }
    const std::optional<ConverterInfo>& LastConverter() const { return last_converter_; }
    const std::optional<uint32_t>& LastDriverVersion() const { return last_driver_version_; }

  private:
    // Runs an operation unless another is running: busy meanwhile, an exception's
    // message shown in an error box.
    template <class Body> void RunExclusive(Body&& body);
    void SetBusy(bool busy);
    void AddLine(std::string line);

    FormView& view_;
    bool busy_ = false;
    bool close_pending_ = false;
    bool closing_ = false;
    InitOutcome last_init_ = InitOutcome::NotRun;
    int32_t last_upload_ = 0;
    int32_t last_index_ = -1;
    int32_t last_firmware_ = 0;
    std::optional<ConverterInfo> last_converter_;
    std::optional<uint32_t> last_driver_version_;
    std::vector<std::string> lines_;
};

// Runs what the buttons run: Init, and "-> Boot" after it when `boot` is set and Init
// showed the button. `before_upload`, when given, runs between them; when it returns
// false "-> Boot" is not run and the code is 1. Returns the exit code the outcome stands
// for.
int RunButtons(Form& form, bool boot, const std::function<bool()>& before_upload = {});

} // namespace app
