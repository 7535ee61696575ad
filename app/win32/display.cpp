// Windows: a window can be shown when the program's window station is the visible one,
// as it is for a user's programs and not for a service's.
#include "app/options.h"

#include <windows.h>

namespace app {

bool HasDisplay(const std::string& /*platform_option*/) {
    USEROBJECTFLAGS flags = {};
    DWORD needed = 0;
    HWINSTA station = ::GetProcessWindowStation();
    if (!station || !::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed))
        return true;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

} // namespace app
