/*
 * Callers drive a device in two stages: acquire(true) takes the hardware or driver and prime(true)
 * starts streaming, and the same calls with false undo them in reverse order. Settings travel a
 * separate path, as name, data and size through the property set held by each device, so the
 * manager needs no knowledge of a concrete device class. Attaching a device gives it its id, the
 * MIDI ring and access to the change listeners. The manager keeps a property set of its own for
 * queries that concern no single device.
 */
#pragma once
// The device interface every audio and MIDI device implements, and the
// device manager that owns them. Only the dsp* facade (Devices.h) is meant
// for callers; devices are reached by id and properties by name.
#include <atomic>
#include <cstdint>
#include <vector>

#include "dsp/devices/DeviceTypes.h"
#include "dsp/devices/MidiEventRing.h"
#include "dsp/devices/PropertyTable.h"

class TAudioDevice {
public:
    explicit TAudioDevice(int32_t kind)
        : kind_(kind)
    {
    }
    virtual ~TAudioDevice() = default;

    // The default drops the event and returns 0, so a device without MIDI output need not override
    // it.
    virtual int sendMidi(const TMidiEvent*) { return 0; }
    virtual int acquire(bool) = 0;
    virtual bool isAcquired() = 0;
    virtual int prime(bool) = 0;
    virtual bool isPrimed() = 0;
    virtual int propertyInfo(const char* name, uint32_t* size, uint32_t* flags)
    {
        return properties_.info(name, size, flags);
    }
    virtual int setProperty(const char* name, const void* data, uint32_t size)
    {
        return properties_.set(name, data, size);
    }
    virtual int getProperty(const char* name, void* data, uint32_t* size)
    {
        return properties_.get(name, data, size);
    }

    uint32_t id() const { return id_; }
    int32_t kind() const { return kind_; }
    TMidiEventRing* ring() const { return ring_; }

    // Set by dspSetDeviceCallback while the device is not primed.
    void setCallback(TDeviceIOCallback cb, void* userData, void* userBuffer)
    {
        callback_ = cb;
        userData_ = userData;
        userBuffer_ = userBuffer;
    }

    // Called by the manager when the device is added.
    void attach(uint32_t id, TMidiEventRing* ring, TPropertyTable** listeners)
    {
        id_ = id;
        ring_ = ring;
        listeners_ = listeners;
    }

protected:
    TPropertySet properties_;
    uint32_t id_ = 0;
    TMidiEventRing* ring_ = nullptr;
    TDeviceIOCallback callback_ = nullptr;
    void* userData_ = nullptr;
    void* userBuffer_ = nullptr;
    TDeviceIOBlock block_;
    // This points at the owner's table pointer, not at the table, so a table swapped in later is
    // seen without a second attach. The pointed-to variable must outlive the device.
    TPropertyTable** listeners_ = nullptr;
    int32_t kind_;
};

// Change listener record of the listener table.
struct TChangeListener {
    void (*function)(const char* name, uint32_t device, void* first, void* second);
    void* first;
    void* second;
};

class TWinMidiDevice;
struct TCaptureList;

class TDeviceManager {
public:
    explicit TDeviceManager(uintptr_t systemHandle);
    ~TDeviceManager();

    TAudioDevice* findDevice(uint32_t id) const;
    void addDevice(TAudioDevice* device, bool mayBeDefault);
    int managerInfo(const char* name, uint32_t* size, uint32_t* flags)
    {
        return properties_.info(name, size, flags);
    }
    int managerGet(const char* name, void* data, uint32_t* size) { return properties_.get(name, data, size); }
    void notify(const char* name, uint32_t id);

    // Hands out the address of the atomic itself, so its holder sees each later setMidiListener;
    // the address is valid only while the manager lives.
    std::atomic<TMidiEventCallback>* listenerField() { return &midiListener_; }
    TMidiEventCallback midiListener() const { return midiListener_.load(); }
    void setMidiListener(TMidiEventCallback cb) { midiListener_.store(cb); }
    TWinMidiDevice* midiDevice() const { return midiDevice_; }
    uint32_t defaultDevice() const { return defaultDevice_; }
    TMidiEventRing& ring() { return ring_; }
    const std::vector<TAudioDevice*>& devices() const { return devices_; }

private:
    void enumerateDevices();
    int deviceList(int32_t kind, void* data, uint32_t* size) const;
    int deviceListInfo(int32_t kind, uint32_t* size, uint32_t* flags) const;
    int activeDevice(int32_t kind, void* data, uint32_t* size) const;

    std::atomic<TMidiEventCallback> midiListener_{nullptr};
    TPropertySet properties_;
    TPropertyTable* listeners_;
    uint32_t defaultDevice_ = 0;
    TMidiEventRing ring_;
    TWinMidiDevice* midiDevice_ = nullptr;
    // The other ALSA device class is also constructed with a pointer to such a list.
    TCaptureList* captures_ = nullptr; // capture PCMs the timer devices choose from
    uintptr_t systemHandle_;
    // These are raw pointers: removing an entry does not destroy the device.
    std::vector<TAudioDevice*> devices_;
    uint32_t nextId_ = 1;
};
