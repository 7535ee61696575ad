// A stand-in for the vendor's libftd2xx.so, built from our sim backend: the same C
// entry points, served by simulated converters. Tests load it through the vendor
// backend and reach its converters through R62FakeD2xxSim().
#include "d2xx/sim_backend.h"

#define R62_EXPORT extern "C" __attribute__((visibility("default")))

using namespace d2xx;

namespace {
SimBackend& Sim() {
    static SimBackend sim;
    return sim;
}
} // namespace

R62_EXPORT void* R62FakeD2xxSim() {
    return &Sim();
}

R62_EXPORT FT_STATUS FT_ListDevices(void* a, void* b, DWORD flags) {
    return Sim().ListDevices(a, b, flags);
}
R62_EXPORT FT_STATUS FT_Open(int index, FT_HANDLE* h) {
    return Sim().Open(index, h);
}
R62_EXPORT FT_STATUS FT_Close(FT_HANDLE h) {
    return Sim().Close(h);
}
R62_EXPORT FT_STATUS FT_Read(FT_HANDLE h, void* buf, DWORD n, DWORD* got) {
    return Sim().Read(h, buf, n, got);
}
R62_EXPORT FT_STATUS FT_Write(FT_HANDLE h, void* buf, DWORD n, DWORD* put) {
    return Sim().Write(h, buf, n, put);
}
R62_EXPORT FT_STATUS FT_SetBaudRate(FT_HANDLE h, ULONG baud) {
    return Sim().SetBaudRate(h, baud);
}
R62_EXPORT FT_STATUS FT_SetDataCharacteristics(FT_HANDLE h, UCHAR bits, UCHAR stop, UCHAR parity) {
    return Sim().SetDataCharacteristics(h, bits, stop, parity);
}
R62_EXPORT FT_STATUS FT_SetFlowControl(FT_HANDLE h, USHORT flow, UCHAR xon, UCHAR xoff) {
    return Sim().SetFlowControl(h, flow, xon, xoff);
}
R62_EXPORT FT_STATUS FT_Purge(FT_HANDLE h, ULONG mask) {
    return Sim().Purge(h, mask);
}
R62_EXPORT FT_STATUS FT_GetQueueStatus(FT_HANDLE h, DWORD* rx) {
    return Sim().GetQueueStatus(h, rx);
}
R62_EXPORT FT_STATUS FT_GetDeviceInfo(FT_HANDLE h, FT_DEVICE* type, DWORD* id, char* serial,
                                      char* description, void* dummy) {
    return Sim().GetDeviceInfo(h, type, id, serial, description, dummy);
}
R62_EXPORT FT_STATUS FT_GetDriverVersion(FT_HANDLE h, DWORD* version) {
    return Sim().GetDriverVersion(h, version);
}
