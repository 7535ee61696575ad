#include "app/hand_off.h"

namespace app {

HandOff WaitForHandOff(const std::string& /*backend*/, const std::string& /*usb_port*/) {
    return {};
}

void NoteComPort() {}

} // namespace app
