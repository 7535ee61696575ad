#include "d2xx/vendor_backend.h"

#include <dlfcn.h>

#include <stdexcept>

namespace d2xx {

namespace {

template <typename Fn>
void Resolve(void* lib, const std::string& library, const char* symbol, Fn& fn) {
    void* p = dlsym(lib, symbol);
    if (!p)
        throw std::runtime_error("The FTDI D2XX library " + library + " has no " + symbol +
                                 "; it may be too old or not the D2XX library.");
    fn = reinterpret_cast<Fn>(p);
}

} // namespace

VendorBackend::VendorBackend(const std::string& library) {
    void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        throw std::runtime_error("The FTDI D2XX library (" + library + ") could not be loaded" +
                                 (why ? std::string(": ") + why : std::string()) +
                                 ". Install FTDI's D2XX driver, or use the libftdi backend.");
    }
    Resolve(lib, library, "FT_ListDevices", list_devices_);
    Resolve(lib, library, "FT_Open", open_);
    Resolve(lib, library, "FT_Close", close_);
    Resolve(lib, library, "FT_Read", read_);
    Resolve(lib, library, "FT_Write", write_);
    Resolve(lib, library, "FT_SetBaudRate", set_baud_rate_);
    Resolve(lib, library, "FT_SetDataCharacteristics", set_data_characteristics_);
    Resolve(lib, library, "FT_SetFlowControl", set_flow_control_);
    Resolve(lib, library, "FT_Purge", purge_);
    Resolve(lib, library, "FT_GetQueueStatus", get_queue_status_);
    Resolve(lib, library, "FT_GetDeviceInfo", get_device_info_);
    Resolve(lib, library, "FT_GetDriverVersion", get_driver_version_);
}

FT_STATUS VendorBackend::ListDevices(void* arg1, void* arg2, DWORD flags) {
    return list_devices_(arg1, arg2, flags);
}
FT_STATUS VendorBackend::Open(int index, FT_HANDLE* handle) {
    return open_(index, handle);
}
FT_STATUS VendorBackend::Close(FT_HANDLE handle) {
    return close_(handle);
}
FT_STATUS VendorBackend::Read(FT_HANDLE handle, void* buffer, DWORD to_read, DWORD* returned) {
    return read_(handle, buffer, to_read, returned);
}
FT_STATUS VendorBackend::Write(FT_HANDLE handle, const void* buffer, DWORD to_write,
                               DWORD* written) {
    // The library's prototype takes a non-const buffer; it does not write to it.
    return write_(handle, const_cast<void*>(buffer), to_write, written);
}
FT_STATUS VendorBackend::SetBaudRate(FT_HANDLE handle, ULONG baud) {
    return set_baud_rate_(handle, baud);
}
FT_STATUS VendorBackend::SetDataCharacteristics(FT_HANDLE handle, UCHAR word_length,
                                                UCHAR stop_bits, UCHAR parity) {
    return set_data_characteristics_(handle, word_length, stop_bits, parity);
}
FT_STATUS VendorBackend::SetFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff) {
    return set_flow_control_(handle, flow, xon, xoff);
}
FT_STATUS VendorBackend::Purge(FT_HANDLE handle, ULONG mask) {
    return purge_(handle, mask);
}
FT_STATUS VendorBackend::GetQueueStatus(FT_HANDLE handle, DWORD* rx_bytes) {
    return get_queue_status_(handle, rx_bytes);
}
FT_STATUS VendorBackend::GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, DWORD* id, char* serial,
                                       char* description, void* dummy) {
    return get_device_info_(handle, type, id, serial, description, dummy);
}
FT_STATUS VendorBackend::GetDriverVersion(FT_HANDLE handle, DWORD* version) {
    return get_driver_version_(handle, version);
}

} // namespace d2xx
