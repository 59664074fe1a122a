#pragma once
// The device layer's C facade (main thread). Every function except
// dspCreateDeviceManager answers 0 and does nothing while no manager exists.
//
// @code
//   dspCreateDeviceManager(0x00010001, 0);
//   uint32_t size = 0, flags = 0;
//   dspGetManagerPropertyInfo("AudioDeviceList", &size, &flags);
//   std::vector<uint32_t> ids(size / 4);
//   dspGetManagerProperty("AudioDeviceList", ids.data(), &size);
//   dspAcquireDevice(ids[0], 1);
// @endcode
#include <cstdint>

#include "dsp/devices/DeviceTypes.h"

extern "C" {
int dspCreateDeviceManager(uint32_t version, uintptr_t systemHandle);
int dspDestroyDeviceManager();
int dspGetPropertyInfo(const char* name, uint32_t device, uint32_t* size, uint32_t* flags);
int dspGetProperty(const char* name, uint32_t device, void* data, uint32_t* size);
int dspSetProperty(const char* name, uint32_t device, const void* data, uint32_t size);
int dspGetManagerPropertyInfo(const char* name, uint32_t* size, uint32_t* flags);
int dspGetManagerProperty(const char* name, void* data, uint32_t* size);
int dspAcquireDevice(uint32_t device, int flag);
int dspIsDeviceAcquired(uint32_t device);
int dspPrimeDevice(uint32_t device, int flag);
int dspIsDevicePrimed(uint32_t device);
int dspSendMidi(const TMidiEvent* event);
int dspSetMidiListener(TMidiEventCallback listener);
int dspSetDeviceCallback(uint32_t device, TDeviceIOCallback callback, void* userData, void* userBuffer);
int dspGetState(uint32_t* out);
}
