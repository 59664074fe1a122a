// Test access to the engine's own state: the counters, queues and meters
// that no operation exposes, so that tests can set up a situation (a clock
// half-way through a bar, a seeded random state, a queued slice sequence)
// and look at what the audio thread left behind. Each function answers a
// reference to the field.
#pragma once

#include "Engine/Core/SamplerEngine.h"

namespace zorvik {

// Hands out references to fields of a SamplerEngine, so a test can read or overwrite them without
// going through an operation. Nothing is copied, checked or locked on the way: a write lands in
// the engine at once, and the caller must keep it from running against another thread that uses
// the same field. A reference is good only as long as its engine lives. The exception is
// measureLevels, which runs the engine's own method instead of exposing a field.
struct EngineProbe {
    // The return type auto& follows the field's type, so a changed field type needs no edit here.
    // Callers must assign through the call or bind the result with auto&, because a plain auto
    // variable would be a copy whose changes never reach the engine. After construction, each port
    // reads -1.
    static auto& midiOutputPorts(SamplerEngine& e) { return e.m_midiOutputPorts; }
    static auto& midiOutputPortCount(SamplerEngine& e) { return e.m_midiOutputPortCount; }
    // Setting this to 1 makes stateSize() answer 0, which is how EngineTest imitates a load in
    // progress.
    static auto& loading(SamplerEngine& e) { return e.m_loading; }
    static auto& offline(SamplerEngine& e) { return e.m_offline; }
    static auto& tempoDependent(SamplerEngine& e) { return e.m_tempoDependent; }
    static auto& clockRunning(SamplerEngine& e) { return e.m_clockRunning; }
    static auto& songTempo(SamplerEngine& e) { return e.m_songTempo; }
    static auto& frameCounter(SamplerEngine& e) { return e.m_frameCounter; }
    static auto& ticksPerFrame(SamplerEngine& e) { return e.m_ticksPerFrame; }
    static auto& clockTicks(SamplerEngine& e) { return e.m_clockTicks; }
    static auto& clockFraction(SamplerEngine& e) { return e.m_clockFraction; }
    static auto& clockPosition(SamplerEngine& e) { return e.m_clockPosition; }
    static auto& hostPpqPosition(SamplerEngine& e) { return e.m_hostPpqPosition; }
    static auto& lastFrameCount(SamplerEngine& e) { return e.m_lastFrameCount; }
    static auto& quietFrames(SamplerEngine& e) { return e.m_quietFrames; }
    static auto& silentPieces(SamplerEngine& e) { return e.m_silentPieces; }
    // Reads 10 once the engine has been activated.
    static auto& auditionFadeMs(SamplerEngine& e) { return e.m_auditionFadeMs; }
    static auto& previewGain(SamplerEngine& e) { return e.m_previewGain; }
    static auto& smoothedCpuLoad(SamplerEngine& e) { return e.m_smoothedCpuLoad; }
    static auto& dspPlaceSizes(SamplerEngine& e) { return e.m_dspPlaceSizes; }
    // The distance in bytes between the areas of two neighbouring voices, as EngineTest checks
    // with voiceArea(0) and voiceArea(1).
    static auto& voiceAreaBytes(SamplerEngine& e) { return e.m_voiceAreaBytes; }
    static auto& voiceDspBlock(SamplerEngine& e) { return e.m_voiceDspBlock; }
    static auto& directScratch(SamplerEngine& e) { return e.m_directScratch; }
    static auto& instrumentBuffers(SamplerEngine& e) { return e.m_instrumentBuffers; }
    static auto& patchStream(SamplerEngine& e) { return e.m_patchStream; }
    static auto& controllerValues(SamplerEngine& e) { return e.m_controllerValues; }
    static auto& pendingPitchBend(SamplerEngine& e) { return e.m_pendingPitchBend; }
    static auto& controllerChanged(SamplerEngine& e) { return e.m_controllerChanged; }
    static auto& midiStateReady(SamplerEngine& e) { return e.m_midiStateReady; }
    static auto& sustainMask(SamplerEngine& e) { return e.m_sustainMask; }
    static auto& sostenutoMask(SamplerEngine& e) { return e.m_sostenutoMask; }
    static auto& localMidiEvents(SamplerEngine& e) { return e.m_localMidiEvents; }
    static auto& keyStates(SamplerEngine& e) { return e.m_keyStates; }
    static auto& keyTimersMs(SamplerEngine& e) { return e.m_keyTimersMs; }
    static auto& retriggerCount(SamplerEngine& e) { return e.m_retriggerCount; }
    static auto& retriggerQueue(SamplerEngine& e) { return e.m_retriggerQueue; }
    static auto& sliceSequenceCount(SamplerEngine& e) { return e.m_sliceSequenceCount; }
    static auto& sliceSequences(SamplerEngine& e) { return e.m_sliceSequences; }
    static auto& randomState(SamplerEngine& e) { return e.m_randomState; }
    static auto& randomSeeded(SamplerEngine& e) { return e.m_randomSeeded; }
    static auto& auditionRequests(SamplerEngine& e) { return e.m_auditionRequests; }
    static auto& levelMeters(SamplerEngine& e) { return e.m_levelMeters; }
    static void measureLevels(SamplerEngine& e, float** outputs, std::int32_t frames)
    {
        // Passes its arguments on unchanged. The results can then be looked at through
        // levelMeters.
        e.measureLevels(outputs, frames);
    }
    static auto& auditionReleases(SamplerEngine& e) { return e.m_auditionReleases; }
    static auto& reloadingSamples(SamplerEngine& e) { return e.m_reloadingSamples; }
    // The request count and the served count further down are separate fields, so a test that sets
    // one must set the other itself if they are to agree.
    static auto& auditionStopRequests(SamplerEngine& e) { return e.m_auditionStopRequests; }
    static auto& previewGainChanges(SamplerEngine& e) { return e.m_previewGainChanges; }
    static auto& auditionStopsServed(SamplerEngine& e) { return e.m_auditionStopsServed; }
    static auto& previewGainChangesServed(SamplerEngine& e) { return e.m_previewGainChangesServed; }
    static auto& streamingBufferSize(SamplerEngine& e) { return e.m_streamingBufferSize; }
    static auto& streamingVoiceBufferSize(SamplerEngine& e) { return e.m_streamingVoiceBufferSize; }
    static auto& streamingVoices(SamplerEngine& e) { return e.m_streamingVoices; }
};

} // namespace zorvik
