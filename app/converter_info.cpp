/*
 * Reads the opened converter's identity and the driver version, handing each call's status back to
 * the caller.
 */
#include "app/converter_info.h"

#include "link/d2xx_unit.h"
#include "platform/text.h"

#include <cstring>
#include <mutex>

namespace app {

ConverterInfo ReadConverterInfo() {
    ConverterInfo info;
    // Held until both shared text buffers are copied out, so no other holder of this mutex can
    // overwrite them in between.
    std::lock_guard<std::recursive_mutex> lock(LinkMutex());
    // Cleared so nothing of an earlier converter's texts is left behind the new ones.
    std::memset(DeviceDescription, 0, sizeof DeviceDescription);
    std::memset(DeviceSerial, 0, sizeof DeviceSerial);
    info.info_status = Get_Link_Device_Info(info.type, info.id, DeviceSerial, DeviceDescription);
    if (info.info_status == 0) {
        info.description = platform::ConverterText(DeviceDescription, sizeof DeviceDescription);
        info.serial = platform::ConverterText(DeviceSerial, sizeof DeviceSerial);
    }
    return info;
}

uint32_t ReadDriverVersion(uint32_t& version) {
    return Get_Link_Driver_Version(version);
}

} // namespace app
