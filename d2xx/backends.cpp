#include "d2xx/backends.h"

#include "d2xx/libftdi_backend.h"
#include "d2xx/vendor_backend.h"

#include <stdexcept>

namespace d2xx {

std::shared_ptr<Backend> MakeRealBackend(const std::string& name) {
    if (name == "libftdi") return std::make_shared<LibftdiBackend>();
    if (name == "vendor") return std::make_shared<VendorBackend>();
    if (name == "auto") {
        try {
            return std::make_shared<VendorBackend>();
        } catch (const std::runtime_error&) {
            return std::make_shared<LibftdiBackend>();
        }
    }
    throw std::runtime_error("Unknown backend \"" + name + "\": choose libftdi, vendor or auto.");
}

} // namespace d2xx
