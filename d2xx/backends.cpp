/*
 * Turns a backend name into a new backend object, matching names exactly and offering the libftdi
 * choices where R62_HAVE_LIBFTDI is set; an unknown name throws with the choices this build has.
 */
#include "d2xx/backends.h"

#if R62_HAVE_LIBFTDI
#include "d2xx/libftdi_backend.h"
#endif
#include "d2xx/vendor_backend.h"

#include <stdexcept>

namespace d2xx {

std::shared_ptr<Backend> MakeRealBackend(const std::string& name) {
#if R62_HAVE_LIBFTDI
    if (name == "libftdi") return std::make_shared<LibftdiBackend>();
#endif
    if (name == "vendor") return std::make_shared<VendorBackend>();
    if (name == "auto") {
        try {
            // A std::runtime_error from this constructor leads to the fallback; other exceptions
            // pass through.
            return std::make_shared<VendorBackend>();
        } catch (const std::runtime_error&) {
#if R62_HAVE_LIBFTDI
            return std::make_shared<LibftdiBackend>();
#else
            throw;
#endif
        }
    }
#if R62_HAVE_LIBFTDI
    throw std::runtime_error("Unknown backend \"" + name + "\": choose libftdi, vendor or auto.");
#else
    throw std::runtime_error("Unknown backend \"" + name + "\": choose vendor or auto.");
#endif
}

} // namespace d2xx
