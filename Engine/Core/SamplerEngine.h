// The engine object: one playing sampler with its multi of 16 instrument
// slots, the 256 preallocated voices and the sample pool, the per-voice DSP
// areas, the patch writer's stream and the optional network sync.
//
// Threads
//   Main thread: construction, destruction, activate, deactivate,
//   setSampleRate, markChanged, applySoloState, the edit operations and
//   writePatchFile. Structural edits run inside the engine's suspend bracket.
//   Audio thread: the block process, MIDI and note handling; it reads the
//   fields shared with the main thread through atomics and never allocates.
//   Single values edited while voices play reach them through
//   markVoicesChanged (a per-voice atomic flag served at the end of a block).
//
// Life cycle (the application's audio host):
//   SamplerEngine engine(services);
//   engine.setAudioIO(&bridge);
//   engine.setSampleRate(48000);
//   engine.activate();          // once audio runs; only the first call acts
//   ... blocks ...
//   engine.deactivate();        // before audio stops
#pragma once

#include "Engine/Base/CompressedStream.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/EngineServices.h"
#include "Engine/Core/Multi.h"
#include "Engine/Core/PluginBase.h"
#include "Engine/Core/Voice.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zorvik {

/// Magic words of the patch header.
constexpr std::uint32_t kInstrumentPatchMagic = 0x7FA89012u;
constexpr std::uint32_t kMultiPatchMagic = 0xAB85EF01u;
constexpr std::int32_t kPatchHeaderSize = 36;

/// The settings value that restarts network sync at activation.
inline constexpr const char* kOscWasRunning = "OscWasRunning";

/// Writes the first line of a patch text.
bool writeXmlHeader(CompressedStream& stream);

class SamplerEngine : public PluginBase {
public:
    /// Host mode of this program: stand-alone.
    static constexpr std::int32_t kHostMode = 1;
    static constexpr std::int32_t kProductVariant = 0;
    static constexpr std::int32_t kDirectScratchBytes = 0x20000;
    static constexpr std::int32_t kBlockFrames = 512;

    explicit SamplerEngine(EngineServices services = {});
    SamplerEngine(const SamplerEngine&) = delete;
    SamplerEngine& operator=(const SamplerEngine&) = delete;
    ~SamplerEngine() override;

    void setAudioIO(AudioBridge* io) { m_audioIO.store(io, std::memory_order_release); }
    AudioBridge* audioIO() const { return m_audioIO.load(std::memory_order_acquire); }

    void activate();
    void deactivate();
    bool isRunning() const { return m_running.load(std::memory_order_acquire) != 0; }

    /// The audio thread's block process calls this once at the end of every
    /// block: edits that must not overlap a block wait for the count to move.
    void endOfBlock() noexcept { m_blockEpoch.fetch_add(1, std::memory_order_acq_rel); }
    std::uint32_t blockEpoch() const noexcept { return m_blockEpoch.load(std::memory_order_acquire); }
    /// Main thread: waits until a block that may have begun before the call
    /// has ended (the epoch moved), at most timeoutMs. No wait while audio is
    /// not active (before activate, after deactivate). False on a timeout.
    bool waitForBlockBoundary(std::int32_t timeoutMs = kBlockWaitMs) const;
    static constexpr std::int32_t kBlockWaitMs = 250;

    /// A rate below 10 becomes 44100. Returns the last instrument's result,
    /// 0 without instruments.
    std::int32_t setSampleRate(std::int32_t rate);
    float sampleRate() const { return m_sampleRate.load(std::memory_order_relaxed); }
    float msPerFrame() const { return 1000.0f / sampleRate(); }

    /// The reaction to a new songTempo: network sync told (when it leads),
    /// every tempo-dependent group given the tempo, running voices refreshed
    /// when a tempo-synced setting changed.
    void updateTempo();
    /// Once per block with the host's time record: false unless the engine
    /// depends on the tempo.
    bool followHostTempo(const AudioTimeInfo* timeInfo);
    /// Takes a valid host tempo that differs from songTempo (hosted product
    /// variants only; this program's variant never adopts one).
    void adoptHostTempo(const AudioTimeInfo* timeInfo, bool apply);

    void setEditor(EngineEditor* editor) { m_editor.store(editor, std::memory_order_release); }
    void showKey(std::int32_t key, std::uint8_t on);
    void showPitchBend(float value);
    void showModWheel(float value);
    void showControllerPair(std::uint8_t a, std::uint8_t b);

    /// tempoDependent = any instrument depends on the tempo.
    void updateTempoDependence();
    /// -1 the multi, 0..15 that slot's instrument; others nothing.
    void markChanged(std::int32_t slot);
    /// Every fading voice counts; the number of voices faded.
    std::int32_t releaseAllVoices();
    /// -1 every active voice, else the active voices of that slot.
    std::int32_t countVoices(std::int32_t slot) const;
    /// Flags running voices for a refresh at the end of the block: all (-1),
    /// one slot's (groupIndex -1) or one group's.
    void markVoicesChanged(std::int32_t instrumentSlot, std::int32_t groupIndex);
    void applySoloState(bool adding);
    Instrument* setInputQuantize(std::int32_t slot, std::int32_t mode, float noteValue);
    std::int32_t cpuLoad() const;
    /// Removes a zone of a slot: running voices of later zones follow the
    /// shift, voices of the zone itself lose their index. The slot is marked
    /// suspended and, while audio runs, the zone table shifts only after the
    /// block in progress has ended, so a note-on never walks a table that is
    /// changing. False for an empty slot or index.
    bool removeZone(std::int32_t slot, std::int32_t index);
    /// Fades and resets every voice of a slot (used by the solo logic).
    void releaseInstrumentVoices(std::int32_t slot);

    /// The patch image of the multi (-1) or one slot (0..15): 36-byte header,
    /// then the compressed text. *image points into the engine's stream until
    /// it is used again; 0 and null when anything cannot be written.
    std::int32_t writePatchFile(std::int32_t slot, void** image);

    /// Renames "startup.mvm" in the default folder to "startup_disabled.mvm"
    /// so that a start-up multi that failed is not loaded again. Only the
    /// product variant with a start-up multi does this; here it does nothing.
    void disableStartupMulti();

    // Plug-in answers.
    std::int32_t canDo(const char* feature) const override;
    bool getOutputProperties(std::int32_t pin, std::int32_t maxLength, PinProperties& out) const override;
    void getMultiName(char* buffer, std::size_t size) const override;
    void setMultiName(const char* text) override;
    float getAutomationParameter(std::int32_t index) const override;
    void setAutomationParameter(std::int32_t index, float value) override;
    void getParameterName(std::int32_t index, char* buffer, std::size_t size) const override;
    void getParameterText(std::int32_t index, char* buffer, std::size_t size) const override;
    std::int32_t stateSize() override;

    /// The engine's handler of OSC messages (registered at activation).
    static bool oscMessageHandler(void* engine, const void* message);

    VoicePool voicePool;
    Multi multi;
    std::int32_t streamingBufferSize = 0;
    std::int32_t streamingVoiceBufferSize = 0;
    std::int32_t streamingVoices = 0;
    std::int32_t streamingClient = -1;
    std::int32_t midiOutputPorts[32];
    std::int32_t midiOutputPortCount = 0;
    std::atomic<std::uint8_t> loading{0};
    std::atomic<std::uint8_t> offline{0};
    std::atomic<std::uint8_t> tempoDependent{0};
    std::atomic<std::uint8_t> clockRunning{1};
    std::atomic<float> songTempo{0.0f};
    std::atomic<std::uint32_t> frameCounter{0};
    float ticksPerFrame = 0.0f, clockTicks = 0.0f, clockFraction = 0.0f, clockPosition = 0.0f;
    float hostPpqPosition = 0.0f;
    std::int32_t lastFrameCount = 0;
    std::int32_t auditionFadeMs = 0;
    std::atomic<float> previewGain{1.0f};
    std::atomic<float> smoothedCpuLoad{0.0f};
    std::int32_t dspPlaceSizes[kVoicePlaces] = {};
    std::int32_t voiceAreaBytes = 0;
    AlignedMemoryBlock voiceDspBlock;
    AlignedMemoryBlock directScratch;
    float* instrumentBuffers[Multi::kSlots][2] = {};
    CompressedMemoryStream patchStream;
    NetworkSync* networkSync() const { return m_network.get(); }
    /// The DSP area of voice i (null when the block could not be had).
    void* voiceArea(std::int32_t i) const;

private:
    EngineServices m_services;
    std::atomic<AudioBridge*> m_audioIO{nullptr};
    std::atomic<EngineEditor*> m_editor{nullptr};
    std::unique_ptr<NetworkSync> m_network;
    std::vector<float> m_automationValues;
    std::atomic<float> m_sampleRate{44100.0f};
    std::atomic<std::uint8_t> m_running{0};
    std::atomic<std::uint8_t> m_audioActive{0};
    std::atomic<std::uint32_t> m_blockEpoch{0};
};

} // namespace zorvik
