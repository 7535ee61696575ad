#include "platform/descriptors.h"

namespace platform {

// A Windows process has no numbered descriptors for a later file to take.
bool OpenStandardDescriptors() {
    return true;
}

} // namespace platform
