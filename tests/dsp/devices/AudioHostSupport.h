/*
 * Supplies a fake host and ready-made buffers for running an AudioSystem without a device. A test
 * sets the host's public fields, sends blocks through processBlock or DeviceBlock::run, and then
 * reads from the same host which calls came back and with what sizes. The records have no lock of
 * their own, so they are to be read or changed while no block is running.
 */
#pragma once
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dsp/devices/AudioIO.h"
#include "dsp/devices/AudioSystem.h"
#include "dsp/devices/DeviceTypes.h"

// A host for the audio-system tests: accepts a configurable set of rates,
// records each process() call and writes a constant to every output.
class TestHost : public AudioIO {
public:
    std::set<int> rates{44100, 48000};
    std::vector<int> frames;
    std::vector<int> nIns, nOuts;
    float outputValue = 0.25f;
    // What onOverload() returns; true makes the system suspend itself.
    bool overloadAnswer = false;
    int overloads = 0;
    float hostRate = 0;
    // Runs after the constant has been written, so it can overwrite some or all of the outputs.
    std::function<void(float**, float**, int, int, int)> onProcess;
    std::vector<AudioMidiEvent> midi, sysex;

    void process(float** in, float** out, int nIn, int nOut, int n) override
    {
        frames.push_back(n);
        nIns.push_back(nIn);
        nOuts.push_back(nOut);
        for (int j = 0; j < nOut; ++j)
            for (int i = 0; i < n; ++i)
                out[j][i] = outputValue;
        if (onProcess)
            onProcess(in, out, nIn, nOut, n);
    }
    // Compares the whole part: 44100.5 counts as 44100.
    bool acceptSampleRate(float r) override { return rates.count(int(r)) != 0; }
    void inputChannelName(int i, std::string& n) override { n = "in " + std::to_string(i); }
    void outputChannelName(int i, std::string& n) override { n = "out " + std::to_string(i); }
    int inputChannelCount() override { return 2; }
    int outputChannelCount() override { return 4; }
    void setSampleRate(float r) override { hostRate = r; }
    bool onOverload() override
    {
        ++overloads;
        return overloadAnswer;
    }
    void onMidiEvent(const AudioMidiEvent* e) override { midi.push_back(*e); }
    void onSysEx(const AudioMidiEvent* e) override { sysex.push_back(*e); }
};

// Device-side buffers for driving processBlock directly.
struct Buffers {
    std::vector<std::vector<float>> data;
    // Points into data, so data must not be resized afterwards, and a copied Buffers would still
    // address the original's samples.
    std::vector<float*> ptrs;
    Buffers(int channels, int frames, float value = 0.0f)
        : data(size_t(channels), std::vector<float>(size_t(frames), value))
    {
        for (auto& d : data)
            ptrs.push_back(d.data());
    }
    float** p() { return ptrs.data(); }
};

// A device block for AudioSystem::ioCallback: `channels` inputs and outputs
// numbered from 0, of `frames` frames each, and an optional MIDI ring.
struct DeviceBlock {
    Buffers in, out;
    std::vector<int32_t> numbers;
    TDeviceIOBlock block;
    // Outputs start at 9.0, a value that shows up wherever the callback leaves a sample unwritten.
    DeviceBlock(int channels, int frames, TMidiEventRing* ring = nullptr)
        : in(channels, frames)
        , out(channels, frames, 9.0f)
        , numbers(size_t(channels))
    {
        for (int k = 0; k < channels; ++k)
            numbers[size_t(k)] = k;
        block.frames = block.inputFrames = block.outputFrames = frames;
        block.inputCount = block.outputCount = channels;
        // From here on block refers to this object's own members: it must not outlive the object,
        // and a copy would point at the original.
        block.inputs = in.p();
        block.outputs = out.p();
        block.inputChannels = block.outputChannels = numbers.data();
        block.ring = ring;
    }
    void run(AudioSystem& s) { AudioSystem::ioCallback(&block, 0, &s, nullptr); }
};
