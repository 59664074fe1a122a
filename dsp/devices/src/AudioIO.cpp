/*
 * Connects an audio object to its AudioSystem: it forwards control, MIDI and timing calls, and
 * turns the device's buffer list into per-channel tables in which null means the channel has no
 * buffer. AudioIOBase deals buffers out in order, while AudioIO follows the system's routing. In
 * AudioIO, system_ and ownedSystem_ hold the same pointer from construction until the destructor
 * clears both.
 */
#include "dsp/devices/AudioIO.h"

#include "dsp/devices/AudioSystem.h"

void AudioIOBase::rewindMidi()
{
    if (system_)
        system_->rewindMidi();
}

void AudioIOBase::setOverloadProtection(bool enable, int limitPercent)
{
    if (system_)
        system_->setOverloadProtection(enable, limitPercent);
}

float** AudioIOBase::mapOutputs(float** deviceBuffers, int count)
{
    // Unmuted channels take the device buffers in order and muted ones use none up. With four
    // outputs, channel 1 muted and count 2, the table is buffer 0, null, buffer 1, null.
    const int n = outputChannelCount() < 32 ? outputChannelCount() : 32;
    int next = 0;
    for (int i = 0; i < n; ++i) {
        outputBuffers_[i] = nullptr;
        if (system_ && !system_->isChannelMuted(true, i) && next < count)
            outputBuffers_[i] = deviceBuffers[next++];
    }
    return outputBuffers_;
}

float** AudioIOBase::mapInputs(float** deviceBuffers, int count)
{
    const int n = inputChannelCount() < 32 ? inputChannelCount() : 32;
    int next = 0;
    for (int i = 0; i < n; ++i) {
        inputBuffers_[i] = nullptr;
        if (system_ && !system_->isChannelMuted(false, i) && next < count)
            inputBuffers_[i] = deviceBuffers[next++];
    }
    return inputBuffers_;
}

AudioIO::AudioIO(AudioSystem* existing)
{
    // Ownership of a passed-in system moves here as well: the destructor deletes it, so the caller
    // must not.
    ownedSystem_ = existing ? existing : new AudioSystem(this);
    system_ = ownedSystem_;
}

AudioIO::~AudioIO()
{
    // Must run while system_ is still set, as suspend does nothing without it.
    suspend(true);
    if (ownedSystem_) {
        ownedSystem_->detachAudioIO();
        delete ownedSystem_;
        ownedSystem_ = nullptr;
        system_ = nullptr;
    }
}

void AudioIO::stop()
{
    if (ownedSystem_)
        ownedSystem_->stop();
}

float** AudioIO::map(float** deviceBuffers, int count, bool output)
{
    float** table = output ? outputBuffers_ : inputBuffers_;
    int n = output ? outputChannelCount() : inputChannelCount();
    if (n > 32)
        n = 32;
    if (!ownedSystem_)
        return table;
    const int* channels = output ? ownedSystem_->activeOutputChannels() : ownedSystem_->activeInputChannels();
    for (int i = 0; i < n; ++i) {
        table[i] = nullptr;
        const int routed = output ? ownedSystem_->outputRouting(i) : ownedSystem_->inputRouting(i);
        if (routed < 0 || ownedSystem_->isChannelMuted(output, i))
            continue;
        // The position in the active list is the buffer index. With active channels 4 and 5, a
        // channel routed to 5 gets deviceBuffers[1]; a route that is not active leaves the entry
        // null.
        for (int j = 0; j < count && j < 32; ++j)
            if (channels[j] == routed)
                table[i] = deviceBuffers[j];
    }
    return table;
}

float** AudioIO::mapOutputs(float** deviceBuffers, int count)
{
    return map(deviceBuffers, count, true);
}
float** AudioIO::mapInputs(float** deviceBuffers, int count)
{
    return map(deviceBuffers, count, false);
}

namespace {
AudioIO::SetupHooks gSetupHooks; // main thread only
bool gControlsRegistered = false;
} // namespace

void AudioIO::setSetupHooks(const SetupHooks& hooks)
{
    gSetupHooks = hooks;
}

bool AudioIO::registerSetupControls(uintptr_t nativeWindow)
{
    if (ownedSystem_)
        ownedSystem_->start(nativeWindow);
    // The hook runs once per process, whichever AudioIO calls first. Without a hook the flag stays
    // false, so a call after setSetupHooks can still register.
    if (!gControlsRegistered && gSetupHooks.registerControls) {
        gSetupHooks.registerControls();
        gControlsRegistered = true;
    }
    return true;
}

bool AudioIO::showSetupDialog(void* parentWindow, bool showAll)
{
    return gSetupHooks.showDialog ? gSetupHooks.showDialog(this, parentWindow, showAll) : false;
}

bool AudioIO::loadSettings()
{
    return ownedSystem_ ? ownedSystem_->loadSettings() : false;
}
void AudioIO::enableRateConversion(bool on)
{
    if (system_)
        system_->enableRateConversion(on);
}
void AudioIO::suspend(bool on)
{
    if (system_)
        system_->suspend(on);
}
bool AudioIO::nextMidiEvent(int frame, AudioMidiEvent* ev, int* nextFrame)
{
    if (!system_) {
        // With no system, -1 reports that no further event is due.
        if (nextFrame)
            *nextFrame = -1;
        return false;
    }
    return system_->nextMidiEvent(frame, ev, 1, nextFrame);
}
void AudioIO::enableOutputClipping(bool on)
{
    if (system_)
        system_->enableOutputClipping(on);
}
int AudioIO::cpuLoad() const
{
    return system_ ? int(system_->load()) : 0;
}
void AudioIO::sendMidi(const AudioMidiEvent* ev)
{
    if (ownedSystem_)
        ownedSystem_->sendMidi(ev);
}
void AudioIO::getTimeInfo(AudioTimeInfo* info)
{
    if (ownedSystem_)
        ownedSystem_->getTimeInfo(info);
}
int* AudioIO::activeInputChannels()
{
    return system_ ? system_->activeInputChannels() : nullptr;
}
int* AudioIO::activeOutputChannels()
{
    return system_ ? system_->activeOutputChannels() : nullptr;
}
