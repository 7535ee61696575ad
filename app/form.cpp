#include "app/form.h"

#include "app/program.h"
#include "app/converter_info.h"
#include "app/interrupt.h"
#include "d2xx/backend.h"
#include "driver/vazez8.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/ui.h"

#include <cstdio>
#include <exception>

namespace app {

template <class Body> void Form::RunExclusive(Body&& body) {
    if (busy_) return;
    struct Guard {
        Form* form;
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

void Form::SetBusy(bool busy) {
    busy_ = busy;
    view_.SetBusy(busy);
    if (!busy && close_pending_) {
        close_pending_ = false;
        view_.CloseWindow();
    }
}

void Form::AddLine(std::string line) {
    lines_.push_back(line);
    view_.AddLine(line);
}

void Form::Init() {
    RunExclusive([this] {
        last_init_ = InitOutcome::Failed; // unless the sequence gets to its end
        last_index_ = -1;
        last_firmware_ = 0;
        last_converter_.reset();
        last_driver_version_.reset();
        lines_.clear();
        view_.ClearMemo();
        TVAZEZ8* driver = BoardDriver.load();
        if (!driver) {
            driver = new TVAZEZ8();
            BoardDriver.store(driver);
        }
        driver->WifiMode = 0;

        PhaseScope scanning(Phase::Scanning);
        const int32_t index = driver->Find_Device(-1, -1);
        last_index_ = index;
        if (index < 0) {
            last_init_ = InitOutcome::NoDevice;
            view_.ShowBox("No device found\n\rUnplug and plug the device before retry");
            return;
        }
        platform::Sleep(200);
        PhaseScope opening(Phase::Opening);
        if (driver->Open_Device(index) < 0) {
            last_init_ = InitOutcome::NotCompatible;
            // Why the converter could not be had, when that was it: taken since the scan.
            const std::string why = d2xx::LastOpenError();
            view_.ShowBox("Device not compatible" + (why.empty() ? "" : "\n" + why));
            return;
        }
        SetUploadModeReached(false);

        const int32_t r = driver->Read_Value(3);
        if (r > 0) {
            last_firmware_ = r;
            const int v = (r >> 8) * 100 + (r & 0xFF);
            AddLine(platform::FormatLocaleFloat("Firmware %3.2f", v / 100.0));
        }
        AddLine({});
        Show_Device_Info();
        view_.ShowBootGroup();
        last_init_ = InitOutcome::Ok;
    });
}

void Form::Show_Device_Info() {
    const ConverterInfo info = ReadConverterInfo();
    last_converter_ = info;
    if (info.info_status == 0) {
        char line[32];
        std::snprintf(line, sizeof line, "device Type %08X", info.type);
        AddLine(line);
        std::snprintf(line, sizeof line, "device Id %08X", info.id);
        AddLine(line);
        // A control character shows as an escape, never as a line break or a column.
        AddLine("description " + platform::EscapeControls(info.description));
        AddLine("s/n " + platform::EscapeControls(info.serial));
    }
    uint32_t version = 0;
    if (ReadDriverVersion(version) == 0) {
        last_driver_version_ = version;
        AddLine("driver version " + std::to_string(version));
    }
}

std::string Form::UploadLine(int32_t result) {
    switch (result) {
    case -1:
        return "Err comm";
    case -2:
        return "No answer";
    case -3:
        return "Bad answer";
    case 1:
        return "R62 in Upload mode";
    default:
        return "unknown error";
    }
}

void Form::Button30(int tag) {
    RunExclusive([this, tag] {
        TVAZEZ8* driver = BoardDriver.load();
        if (tag == kTagBoot) {
            // The group box shows only once Init has made the driver.
            if (!driver) return;
            PhaseScope uploading(Phase::Uploading);
            last_upload_ = driver->Enter_Upload_Mode();
            // Before the line, whose write may block or fail.
            if (last_upload_ == 1) SetUploadModeReached(true);
            AddLine(UploadLine(last_upload_));
        } else if (tag == kTagClose) {
            PhaseScope closing(Phase::Closing);
            if (driver && driver->Opened) driver->Close_Device();
        }
    });
}

void Form::FormClose() {
    PhaseScope closing(Phase::Closing);
    TVAZEZ8* driver = BoardDriver.load();
    if (driver && driver->Opened) {
        driver->Close_Device();
        BoardDriver.store(nullptr);
        delete driver;
    }
}

bool Form::RequestClose() {
    if (!busy_) return true;
    // Closes once the running operation has ended; the driver stays meanwhile. A
    // request that comes while the window is closing already is that close.
    if (!closing_) close_pending_ = true;
    return false;
}

void Form::Closing() {
    closing_ = true;
    RunExclusive([this] { FormClose(); });
    closing_ = false;
}

int RunButtons(Form& form, bool boot, const std::function<bool()>& before_upload) {
    form.Init();
    switch (form.LastInit()) {
    case InitOutcome::Ok:
        break;
    case InitOutcome::NoDevice:
        return kExitNoDevice;
    case InitOutcome::NotCompatible:
        return kExitNotCompatible;
    case InitOutcome::NotRun:
    case InitOutcome::Failed:
        return kExitSetup;
    }
    if (!boot) return kExitOk;
    if (before_upload && !before_upload()) return kExitSetup;
    form.Button30(kTagBoot);
    return form.LastUpload() == 1 ? kExitOk : kExitUpload;
}

} // namespace app
