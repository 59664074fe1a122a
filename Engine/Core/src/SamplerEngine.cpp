/*
 * Runs the sampler engine's life cycle and the control work around its voices: start and stop,
 * sample rate and tempo, key indices, disk streams, solo state, patch images and the answers to
 * the host. The constructor reserves the voice memory, activate resets the pool and applies the
 * streaming settings, and the destructor undoes the registrations before it frees samples. Audio
 * and control threads share atomics for tempo, editor and callbacks. Edits that voices could trip
 * over run inside a ProcessingSuspension and are given up when it fails; a tempo change seen
 * inside an audio block is counted and applied later.
 */
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Analysis/PlaybackEngines.h"

#include "Engine/Base/AlertBox.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Samples/SampleData.h"
#include "gp/ByteOrder.h"
#include "gp/CpuDispatch.h"
#include "gp/Settings.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

#include <unistd.h>

namespace zorvik {

double highResolutionTime()
{
    using namespace std::chrono;
    // The result is in nanoseconds. The steady clock does not jump when the system time is set,
    // but its starting point is arbitrary, so the difference of two readings is what carries
    // meaning.
    return static_cast<double>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

bool writeXmlHeader(CompressedStream& stream)
{
    return writeXmlLine(stream, 0, "<?xml version=\"1.0\"?>");
}

void SamplerEngine::setBatchRenderer(RenderVoicesFunction render)
{
    // The lanes exist before the function is published: the release store makes them visible to a
    // thread that loads the pointer with acquire. Passing null withdraws the function but leaves
    // the lanes allocated for a later one.
    if (render && !m_lanes)
        m_lanes = std::make_unique<VoiceLanes>();
    m_renderVoices.store(render, std::memory_order_release);
}

SamplerEngine::SamplerEngine(EngineServices services)
    : m_services(std::move(services))
{
    std::fill(std::begin(m_midiOutputPorts), std::end(m_midiOutputPorts), -1);
    m_sseEnabled = allowedSimd().sse2;
    // One DSP area per voice, allocated and locked up front.
    m_voiceAreaBytes = voiceAreaSize(m_dspPlaceSizes);
    // The product is taken in 64 bits so that the limit test below sees the true size; in 32 bits
    // a large area times kMaxVoices could wrap and pass. When the block is too big or cannot be
    // had, voiceArea answers null.
    const std::uint64_t total = static_cast<std::uint64_t>(m_voiceAreaBytes) * kMaxVoices;
    if (total <= 0xFFFFFFFFull - 128
        && m_voiceDspBlock.allocate(static_cast<std::uint32_t>(total), true) == kMemoryOk)
        m_voiceDspBlock.lockPages();
    if (m_services.createNetworkSync)
        m_network = m_services.createNetworkSync();
    // Paired with removeEngine in the destructor: the streamer is given the address of
    // m_streaming, which must not outlive its registration.
    if (m_services.diskStreamer)
        m_services.diskStreamer->addEngine(&m_streaming);
    m_voicePool.attachStreamingActivity(&m_streaming.refillPending);
    m_scratch.setSampleRate(sampleRate());
    // Without its render scratch the engine plays silence; the user is told.
    if (!m_scratch.allocated())
        AlertBox::show(AlertBox(), String(kScratchOutOfMemoryText), AlertBox::kOkInformation);
}

void SamplerEngine::buildKeyIndices()
{
    // Per group of the slot being built: the time scale of its slice
    // sequences, or -1 when its zones play none (a cursor built with a scale
    // below 0 is a reset one as well).
    std::vector<double> groupScale;
    // How far ahead the walks ask for the lines of a group or a zone: they
    // are seldom in cache after a load.
    constexpr std::int32_t kAhead = 16;
    for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
        Instrument* ins = m_multi.instrument(s);
        if (!ins) {
            m_keyIndex[s].clear();
            continue;
        }
        m_keyIndex[s].build(*ins);
        // Slice sequences of the slice_machine groups that play their slices
        // as notes: the slice times at the group's speed.
        const std::int32_t groups = ins->groupCount();
        // One entry per group, refilled for each occupied slot so that no scale carries over from
        // the instrument before. The max keeps a negative count from turning into a huge size.
        groupScale.assign(static_cast<std::size_t>(std::max(groups, 0)), -1.0);
        for (std::int32_t gi = 0; gi < groups; ++gi) {
            // Near the end of the table this asks for indices past the last group, so the walk
            // relies on the accessor returning null there. The zone walk below does the same.
            if (const Group* ahead = ins->group(gi + kAhead)) {
                __builtin_prefetch(&ahead->playback.playbackMode);
                __builtin_prefetch(&ahead->playback.sliceAutoPlay);
            }
            const Group* g = ins->group(gi);
            if (g && g->playback.playbackMode == Group::kSliceMachine && !g->playback.sliceAutoPlay) {
                // The time scale of the group's engine (tempo sync applied),
                // or the plain speed's while the group has none.
                const PlaybackEngine* e = g->playbackEngine();
                // The module class is tested before the cast, because a group in this mode may
                // still hold an engine of another class. In that case, too, the scale comes from
                // the group's own speed.
                groupScale[static_cast<std::size_t>(gi)] = e && e->moduleClass == kEngineSliceMachine
                    ? static_cast<const SliceMachineEngine*>(e)->pendingTimeScale
                    : sliceTimeScale(g->playback.speed);
            }
        }
        const std::int32_t zones = ins->zoneCount();
        for (std::int32_t zi = 0; zi < zones; ++zi) {
            if (const Zone* ahead = ins->zone(zi + kAhead)) {
                __builtin_prefetch(&ahead->groupIndex);
                __builtin_prefetch(&ahead->sliceCursor, 1);
                __builtin_prefetch(&ahead->sliceCursor.sliceStarts, 1);
            }
            Zone* z = ins->zone(zi);
            if (!z)
                continue;
            const std::int32_t gi = z->groupIndex;
            // The range is tested before the table is indexed, so a zone without a valid group
            // just gets its cursor reset. Comparing with -1.0 exactly works because the marker is
            // assigned, not computed.
            if (gi >= 0 && gi < groups && groupScale[static_cast<std::size_t>(gi)] != -1.0)
                z->sliceCursor.build(z->sliceMarkers, groupScale[static_cast<std::size_t>(gi)]);
            else
                z->sliceCursor.reset();
        }
    }
}

void SamplerEngine::rebuildKeyIndices()
{
    ProcessingSuspension suspension(*this); // its end rebuilds them
}

bool SamplerEngine::startStream(Voice& v) noexcept
{
    const AttachStreamFunction attach = m_attachStream.load(std::memory_order_acquire);
    StreamSlot* slot = m_voicePool.streamSlot(v.streamSlotIndex);
    const SampleData* sample = v.sample;
    // The tests come before the first write, so a false result leaves the slot's record and ring
    // as they were. The last one guards the m_streaming.voice call below, whose table can differ
    // in size from the pool's slots.
    if (!attach || !slot || !sample
        || static_cast<std::size_t>(v.streamSlotIndex) >= m_streaming.voices().size())
        return false;
    // The slot's record of what the streaming thread reads for this voice.
    StreamedSample& streamed = slot->streamed;
    streamed.format = sample->format;
    streamed.channels = sample->channels;
    streamed.frames = sample->frames;
    streamed.preloadStart = sample->preloadStart;
    streamed.dataOffset = sample->dataOffset;
    streamed.bigEndian = sample->bigEndian;
    // Both entries are written for each start: a mono sample gets null in the second, which clears
    // a pointer left by a stereo sample that used the slot earlier.
    for (std::int32_t c = 0; c < 2; ++c) {
        const SampleChannel* ch = c < sample->channels ? sample->channelBuffer(c) : nullptr;
        streamed.preload[c] = ch ? ch->firstFrame() : nullptr;
    }
    // At least 1, so the division below cannot be by zero. With a head of 65536 bytes, a stereo
    // sample has 32768 bytes per channel and a mono sample the full 65536.
    const std::int32_t channels = std::max(sample->channels, 1);
    const std::int32_t headBytes = m_streaming.preloadSize.load(std::memory_order_relaxed);
    const std::int32_t ringBytes = m_streaming.voiceBufferSize.load(std::memory_order_relaxed);
    streamed.preloadBytesPerChannel = headBytes / channels;
    // A sample that sits in a shared file is read through that file's descriptor; an index outside
    // the table means the sample has a descriptor of its own.
    const SampleFileSlot* file = sample->sharedFileIndex >= 0 && sample->sharedFileIndex < kStreamingFileSlots
        ? &streamingFileSlot(sample->sharedFileIndex)
        : nullptr;
    streamed.fileHandle = file ? file->file.descriptor() : sample->file.descriptor();
    StreamingVoice& ring = m_streaming.voice(static_cast<std::size_t>(v.streamSlotIndex));
    ring.buffer1 = slot->buffers[0];
    ring.buffer2 = slot->buffers[1];
    // The ring points at the record inside the slot and takes no copy, so the slot must stay in
    // place while the stream is read. The record is complete before attach receives the ring.
    ring.sample = &streamed;
    return attach(v, ring, headBytes, ringBytes);
}

SamplerEngine::~SamplerEngine()
{
    // The streamer lets go of this engine first, while the buffers, files and samples it reads
    // from still exist.
    if (m_services.diskStreamer)
        m_services.diskStreamer->removeEngine(&m_streaming);
    collectAuditionReleases();
    // The exchange claims the request and clears it in one step, so a sample waiting in it is
    // given back once. Requests that do not own their sample are passed over.
    for (AuditionRequest& r : m_auditionRequests)
        if (r.pending.exchange(0) && r.releaseSample && r.sample)
            m_voicePool.release(r.sample, true);
    closeStreamingFiles();
    closeReaderFileCache();
    scratchSample().releaseBuffers();
    scratchSample().windowState = WindowState::Whole;
    // Zones hold pointers to samples in the pool, so the instruments are emptied before the pool
    // drops its records.
    m_multi.clear();
    m_voicePool.releaseAll(true);
    m_automationValues.clear();
    m_network.reset();
}

void* SamplerEngine::voiceArea(std::int32_t i) const
{
    // Null also stands for a block that was not allocated, so callers have to test the result.
    // Area i starts i * m_voiceAreaBytes into the block, worked out in size_t to avoid a 32-bit
    // overflow.
    if (i < 0 || i >= kMaxVoices || !m_voiceDspBlock.isAllocated())
        return nullptr;
    return static_cast<char*>(m_voiceDspBlock.data()) + static_cast<std::size_t>(i) * m_voiceAreaBytes;
}

void SamplerEngine::activate()
{
    // The indices are built before the audio flag goes up, so the first note already finds them.
    // An engine that is running is left alone here; rebuildKeyIndices does it with processing held
    // off.
    if (!isRunning())
        buildKeyIndices();
    m_audioActive.store(1, std::memory_order_release);
    std::uint8_t expected = 0;
    // A call that finds m_running already 1 leaves here, having just raised the audio flag. This
    // keeps the resets below from hitting the voices and counters of a running engine.
    if (!m_running.compare_exchange_strong(expected, 1))
        return;
    m_auditionFadeMs = 10;
    m_songTempo.store(0.0f, std::memory_order_relaxed);
    updatePreviewVolume();

    // The extension is bound once at start-up (loadStreamingExtension); an
    // engine that gets no client plays every sample from memory.
    m_streaming.pageLock.store(gProgramSettings.disableMemoryPaging != 0 ? 1 : 0, std::memory_order_relaxed);
    if (!m_streaming.registerStreamingClient()) {
        gProgramSettings.streamingUnavailable.store(1, std::memory_order_relaxed);
        gProgramSettings.enableQVT.store(0, std::memory_order_relaxed);
    }

    // The count is read once and the positions are taken from the last down to 0.
    for (std::int32_t p = m_voicePool.activeVoiceCount.load(std::memory_order_acquire) - 1; p >= 0; --p)
        m_voicePool.resetVoice(static_cast<std::uint16_t>(p));
    std::memset(m_voicePool.directOutputUse, 0, sizeof m_voicePool.directOutputUse);
    std::memset(m_voicePool.instrumentOutputUse, 0, sizeof m_voicePool.instrumentOutputUse);
    std::memset(m_voicePool.voiceGroupVoiceCount, 0, sizeof m_voicePool.voiceGroupVoiceCount);
    std::memset(m_voicePool.instrumentVoiceCount, 0, sizeof m_voicePool.instrumentVoiceCount);
    // After the wipe, both sides of each occupied slot are marked as used again; empty slots stay
    // at 0.
    for (std::int32_t s = 0; s < Multi::kSlots; ++s)
        if (m_multi.instrument(s))
            m_voicePool.instrumentOutputUse[s][0] = m_voicePool.instrumentOutputUse[s][1] = 1;
    m_frameCounter.store(0, std::memory_order_relaxed);

    if (m_directScratch.allocate(kDirectScratchBytes, true) == kMemoryOk) {
        m_directScratch.lockPages();
        float* base = static_cast<float*>(m_directScratch.data());
        // The block is cut into stereo pairs, one per slot, of kBlockFrames floats a side. Slot 3,
        // side 1 starts at (3 * 2 + 1) * kBlockFrames, which is block 7.
        for (std::int32_t s = 0; s < Multi::kSlots; ++s)
            for (int side = 0; side < 2; ++side)
                m_instrumentBuffers[s][side] = base + (s * 2 + side) * kBlockFrames;
    }

    // Streaming settings into range, the extension told, the slots rebuilt.
    ProgramSettings::setStreamingBufferSize(ProgramSettings::streamingBufferSizeIndex());
    ProgramSettings::setStreamingVoiceBufferSize(ProgramSettings::streamingVoiceBufferSizeIndex());
    ProgramSettings::setStreamingVoices(ProgramSettings::streamingVoiceSetting());
    // The old arrangement is taken down with zeros before the new sizes are read and applied, so
    // slots are not resized in place.
    if (streamingClient())
        m_streaming.setStreamingBufferSize(0);
    m_voicePool.setStreamingSlots(0, 0);
    // The comparison has to come before the next line, which overwrites the size that the loaded
    // samples were made with.
    const bool bufferSizeChanged = ProgramSettings::streamingBufferSize() != m_streamingBufferSize;
    m_streamingBufferSize = ProgramSettings::streamingBufferSize();
    m_streamingVoiceBufferSize = ProgramSettings::streamingVoiceBufferSize();
    m_streamingVoices = ProgramSettings::streamingVoices();
    // A voice buffer size of 0 means no streaming slots: the zeros set above simply stay.
    if (m_streamingVoiceBufferSize != 0) {
        if (streamingClient())
            m_streaming.setStreamingBufferSize(m_streamingVoiceBufferSize);
        m_voicePool.setStreamingSlots(m_streamingVoices, m_streamingVoiceBufferSize);
    }
    // What the voices and the streaming thread read: the sizes just applied.
    m_streaming.loadSizesFromSettings();
    // Streamed samples hold a head of the old size: load them again.
    if (bufferSizeChanged) {
        // The samples are swapped while the audio side is held off. The reload runs quietly,
        // without a progress window.
        ProcessingSuspension bracket(*this);
        if (bracket.ok())
            reloadStreamingSamples(true);
    }

    if (m_network) {
        // Without settings, or without a stored value, this stays 0 and the network is attached
        // but not started.
        std::int32_t wasRunning = 0;
        if (gpSettings)
            gpSettings->readInt(kOscWasRunning, 0, &wasRunning, SettingsScopeUserThenMachine);
        if (wasRunning != 0) {
            if (!m_network->isInitialised())
                m_network->init();
            if (!m_network->isOpen())
                m_network->start();
        }
        m_network->attach(*this);
    }
}

void SamplerEngine::deactivate()
{
    // Cleared ahead of the running test, so the flag also goes down on an engine that was not
    // running.
    m_audioActive.store(0, std::memory_order_release);
    if (!isRunning())
        return;
    if (streamingClient())
        m_streaming.unregisterStreamingClient();
    if (m_network) {
        // The engine is detached before the network shuts down. The open state must be written
        // before shutdown too, since activate reads it at the next start to decide whether to open
        // the network again.
        m_network->detach();
        if (m_network->isInitialised()) {
            if (gpSettings)
                gpSettings->writeInt(kOscWasRunning, m_network->isOpen() ? 1 : 0, 0);
            m_network->shutdown();
        }
    }
}

std::int32_t SamplerEngine::setSampleRate(std::int32_t rate)
{
    // A rate set here is newer than one the audio thread left pending.
    m_requestedRate.store(0, std::memory_order_relaxed);
    // Zero, negative and tiny rates fall back to 44100, so the scratch, the pool and the
    // instruments below get a usable rate.
    if (rate < 10)
        rate = 44100;
    m_sampleRate.store(static_cast<float>(rate), std::memory_order_relaxed);
    m_scratch.setSampleRate(static_cast<float>(rate));
    m_voicePool.setEngineSampleRate(rate);
    // Holds the answer for the last occupied slot, or 0 when the multi is empty.
    std::int32_t result = 0;
    for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
        Instrument* ins = m_multi.instrument(s);
        if (!ins)
            continue;
        ins->setSampleRate(static_cast<float>(rate));
        // The send values that depend on the rate follow; nothing is built.
        result = touchInstrument(s, true);
    }
    return result;
}

void SamplerEngine::markChanged(std::int32_t slot)
{
    // Slot -1 stands for the multi itself; the flags of its instruments are not touched.
    if (slot == -1) {
        m_multi.modified.store(1, std::memory_order_relaxed);
        return;
    }
    if (Instrument* ins = m_multi.instrument(slot))
        ins->modified.store(1, std::memory_order_relaxed);
}

void SamplerEngine::updateTempo()
{
    // The audio thread never edits an instrument: it leaves the new tempo
    // (already in songTempo) for the main thread.
    if (insideBlockOnThisThread()) {
        // The release increment follows the store to m_songTempo, so a thread that reads the
        // counter with acquire also sees the new tempo. The editor is then told that work is
        // waiting.
        m_tempoRequests.fetch_add(1, std::memory_order_release);
        if (EngineEditor* e = m_editor.load(std::memory_order_acquire))
            e->tickWorkPending();
        return;
    }
    // The counter is noted before the tempo is read. A request that arrives in between leaves the
    // two counters different, so it is picked up next time instead of being lost.
    m_tempoRequestsApplied = m_tempoRequests.load(std::memory_order_acquire);
    const float tempo = m_songTempo.load(std::memory_order_relaxed);
    if (m_network && (m_network->syncRole() == 1 || m_network->syncRole() == 3))
        m_network->setTempo(tempo);
    // The modulators of groups with tempo-synced settings are set up again
    // from their records. A new tempo changes their values in place, like a
    // value edit, so playing voices go on; only a set-up that would build or
    // empty an object slot (a record changed meanwhile) takes the suspend
    // bracket, and never inside a block (the network step).
    bool rebuilds = false;
    // This first pass changes nothing and stops at the first modulator slot that would be filled
    // or emptied. One such slot is enough to need the suspension.
    for (std::int32_t s = 0; s < Multi::kSlots && !rebuilds; ++s)
        if (const Instrument* ins = m_multi.instrument(s); ins && ins->needsProcessing(false))
            for (std::int32_t g = 0; g < ins->groupCount() && !rebuilds; ++g)
                if (const Group* group = ins->group(g); group && group->hasModulationTargets())
                    for (std::int32_t i = 0; i < Group::kIntMods && !rebuilds; ++i)
                        rebuilds = group->modulatorSlotWillFill(i);
    // The optional lets the suspension begin here on demand and still last to the end of the
    // function, past the update loop. Plain value changes go through without it.
    std::optional<ProcessingSuspension> suspension;
    if (rebuilds && isRunning()) {
        suspension.emplace(*this);
        if (!suspension->ok()) {
            // The audio thread cannot be held off: nothing changes now, and
            // the tempo stays pending for the next try.
            m_tempoRequests.fetch_add(1, std::memory_order_release);
            return;
        }
    }
    bool changed = false;
    for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
        Instrument* ins = m_multi.instrument(s);
        if (!ins || !ins->needsProcessing(false))
            continue;
        for (std::int32_t g = 0; g < ins->groupCount(); ++g) {
            Group* group = ins->group(g);
            if (!group)
                continue;
            // The group's tempo is set before its modulators are updated, since they are worked
            // out from it. Groups without targets get the tempo as well.
            group->tempo = tempo;
            if (group->hasModulationTargets()) {
                changed = true;
                bool rebuilt = false;
                group->updateAllModulators(rebuilt);
            }
        }
        if (ins->needsProcessing(true))
            touchInstrument(s, true);
    }
    // Voices keep values of their own, so the active ones are flagged to take over the changed
    // modulators. Without a touched group no voice is disturbed.
    if (changed)
        markVoicesChanged(-1, -1);
}

bool SamplerEngine::applyPendingTempo()
{
    // Inside a block updateTempo would just file another request, so the call waits until it is
    // made from outside. True tells the caller that an attempt was made.
    if (insideBlockOnThisThread() || !tempoPending())
        return false;
    updateTempo();
    return true;
}

void SamplerEngine::followNetworkBeat(double beats) noexcept
{
    if (!std::isfinite(beats))
        return;
    // One beat is 24 clock ticks: 2.5 beats give position 60, and 1.03 beats give 24.72 with 24
    // whole ticks. Positions before the start are held at 0.
    const float position = static_cast<float>(std::max(0.0, beats * 24.0));
    m_clockPosition = position;
    m_clockTicks = std::floor(position);
}

bool SamplerEngine::followHostTempo(const AudioTimeInfo* timeInfo)
{
    // When no instrument depends on the tempo, the host's value is not even read. True means that
    // it was looked at, not that it changed.
    if (!m_tempoDependent.load(std::memory_order_relaxed))
        return false;
    adoptHostTempo(timeInfo, true);
    return true;
}

void SamplerEngine::adoptHostTempo(const AudioTimeInfo* timeInfo, bool apply)
{
    // The tempo field is used just when the host has flagged it as valid, so the flag test must
    // precede the reads below.
    if (!audioIO() || kProductVariant == 0 || !timeInfo || !(timeInfo->flags & AudioTimeInfo::kTempoValid))
        return;
    if (std::fabs(timeInfo->tempo - static_cast<double>(m_songTempo.load(std::memory_order_relaxed)))
        <= std::numeric_limits<double>::epsilon())
        return;
    // Stored before updateTempo runs, because that method takes no argument and reads the tempo
    // from here.
    m_songTempo.store(static_cast<float>(timeInfo->tempo), std::memory_order_relaxed);
    if (apply)
        updateTempo();
}

void SamplerEngine::attachEditor(EngineEditor* editor)
{
    // Null detaches the current editor and ends there. A new editor is given its engine before it
    // creates its sub-forms, so they can reach the engine while being built.
    setEditor(editor);
    if (!editor)
        return;
    editor->setEngine(this);
    editor->createSubForms();
}

void SamplerEngine::filterMidiMessage(std::uint8_t& status, std::uint8_t& data1, std::uint8_t& data2) noexcept
{
    // The pointer is loaded once, so the test and the call use the same editor. The three bytes
    // are passed by reference and may be rewritten; without an editor they go through unchanged.
    if (EngineEditor* e = m_editor.load(std::memory_order_acquire))
        e->filterMidiMessage(status, data1, data2);
}

void SamplerEngine::setZoneBarLengthFlag(std::int32_t slot, std::int32_t zoneIndex, bool active)
{
    if (Zone* z = zone(slot, zoneIndex))
        z->mRetriggerInfo.active = active ? 1 : 0;
}

void SamplerEngine::setZoneBarLength(std::int32_t slot, std::int32_t zoneIndex, std::int32_t clockCount)
{
    // Negative counts are stored as 0, and a slot or zone that does not exist is ignored.
    if (Zone* z = zone(slot, zoneIndex))
        z->mRetriggerInfo.clockCount = std::max(clockCount, 0);
}

void SamplerEngine::showKey(std::int32_t key, std::uint8_t on)
{
    if (EngineEditor* e = m_editor.load(std::memory_order_acquire))
        e->showKey(key, on != 0);
}

void SamplerEngine::showPitchBend(float value)
{
    if (EngineEditor* e = m_editor.load(std::memory_order_acquire))
        e->showPitchBend(value);
}

void SamplerEngine::showModWheel(float value)
{
    if (EngineEditor* e = m_editor.load(std::memory_order_acquire))
        e->showModWheel(value);
}

void SamplerEngine::showControllerPair(std::uint8_t a, std::uint8_t b)
{
    if (EngineEditor* e = m_editor.load(std::memory_order_acquire))
        e->showControllerPair(a, b);
}

void SamplerEngine::updateTempoDependence()
{
    bool dependent = false;
    for (std::int32_t s = 0; s < Multi::kSlots && !dependent; ++s)
        if (Instrument* ins = m_multi.instrument(s))
            dependent = ins->needsProcessing(false);
    // followHostTempo reads this flag, so it has to be refreshed when an instrument is added,
    // removed or changes its tempo-synced settings.
    m_tempoDependent.store(dependent ? 1 : 0, std::memory_order_relaxed);
}

std::int32_t SamplerEngine::releaseAllVoices()
{
    // The result is the number of voices told to fade, not of voices already ended: they stay
    // active until their fade is over.
    const std::int32_t n = m_voicePool.activeVoiceCount.load(std::memory_order_acquire);
    for (std::int32_t i = 0; i < n; ++i)
        m_voicePool.voicesByActivity[i]->startFastFade(10.0f);
    return n;
}

std::int32_t SamplerEngine::countVoices(std::int32_t slot) const
{
    if (slot == -1)
        return m_voicePool.activeVoiceCount.load(std::memory_order_acquire);
    std::int32_t n = 0;
    // For a single slot the table by index is searched, which also has empty and idle entries;
    // hence the tests for null and active.
    for (const Voice* v : m_voicePool.voicesByIndex)
        if (v && v->active && v->instrumentSlot == slot)
            ++n;
    return n;
}

void SamplerEngine::markVoicesChanged(std::int32_t instrumentSlot, std::int32_t groupIndex)
{
    const std::int32_t n = m_voicePool.activeVoiceCount.load(std::memory_order_acquire);
    for (std::int32_t i = 0; i < n; ++i) {
        Voice* v = m_voicePool.voicesByActivity[i];
        // Slot -1 matches each active voice and the group is then ignored: (-1, 3) marks them all,
        // (2, -1) those of slot 2, and (2, 3) just group 3 of slot 2.
        if (instrumentSlot == -1
            || (v->instrumentSlot == instrumentSlot && (groupIndex == -1 || v->groupIndex == groupIndex)))
            v->needsUpdate.store(1, std::memory_order_relaxed);
    }
}

void SamplerEngine::releaseInstrumentVoices(std::int32_t slot)
{
    const std::int32_t n = m_voicePool.activeVoiceCount.load(std::memory_order_acquire);
    for (std::int32_t i = 0; i < n; ++i) {
        Voice* v = m_voicePool.voicesByActivity[i];
        // Audition voices are spared even if their slot number matches, and a voice that is
        // already fading does not have its fade started again.
        if (!v->audition && v->instrumentSlot == slot && v->fadeState == kPlaying)
            v->startFastFade(10.0f);
    }
}

// Brings the other instruments in line after one has entered or left solo; the caller sets that
// instrument's own mode first. Modes 2 and 3 count as soloing. Modes 2, 0, 0 with adding become 2,
// 1, 1; when the first returns to 0 and the call comes without adding, 1, 1 become 0, 0.
void SamplerEngine::applySoloState(bool adding)
{
    bool soloing = false;
    for (std::int32_t s = 0; s < Multi::kSlots; ++s)
        if (Instrument* ins = m_multi.instrument(s)) {
            const auto m = ins->muteMode.load(std::memory_order_relaxed);
            soloing = soloing || m == 2 || m == 3;
        }
    // A second pass is needed because the answer depends on every slot. While one instrument still
    // solos, a call without adding changes nothing.
    for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
        Instrument* ins = m_multi.instrument(s);
        if (!ins)
            continue;
        const auto m = ins->muteMode.load(std::memory_order_relaxed);
        if (adding && soloing && m == 0) {
            ins->muteMode.store(1, std::memory_order_relaxed);
            releaseInstrumentVoices(s);
        } else if (!adding && !soloing) {
            if (m == 1) {
                ins->muteMode.store(0, std::memory_order_relaxed);
            } else if (m == 4) {
                // Mode 4 falls back to 1, not to 0, so this instrument goes silent when the last
                // solo ends and its playing voices are faded.
                ins->muteMode.store(1, std::memory_order_relaxed);
                releaseInstrumentVoices(s);
            }
        }
    }
}

Instrument* SamplerEngine::setInputQuantize(std::int32_t slot, std::int32_t mode, float noteValue)
{
    Instrument* ins = m_multi.instrument(slot);
    // An empty slot gives null, so the caller can tell that nothing was set.
    if (!ins)
        return nullptr;
    ins->setInputQuantize(mode, noteValue);
    return ins;
}

std::int32_t SamplerEngine::cpuLoad() const
{
    AudioBridge* io = audioIO();
    return io ? io->cpuLoad() : 0;
}

bool SamplerEngine::removeZone(std::int32_t slot, std::int32_t index)
{
    Instrument* ins = m_multi.instrument(slot);
    if (!ins || !ins->zone(index))
        return false;
    markChanged(slot);
    // No voice plays and no note-on walks the table while it shifts.
    ProcessingSuspension suspension(*this);
    if (!suspension.ok())
        return false;
    // The pool is told while the old numbering still holds, so the index it gets names the same
    // zone that the table is about to drop.
    m_voicePool.zoneRemoved(slot, index);
    const bool removed = ins->removeZone(index);
    // The zone being edited follows the shift like every other index.
    if (removed) {
        // With zone 5 being edited, removing zone 2 makes it zone 4; removing zone 5 itself leaves
        // -1, no zone.
        if (ins->currentZoneIdx == index)
            ins->currentZoneIdx = -1;
        else if (ins->currentZoneIdx > index)
            --ins->currentZoneIdx;
    }
    return removed;
}

// ---------------------------------------------------------------------------

namespace {

// Fields of the patch header (little-endian).
constexpr std::size_t kHeaderMagic = 0;
// Offsets are in bytes from the start of the header. The gaps, 12 to 19 and 22 to 23, are not set
// by the writer and stay zero.
constexpr std::size_t kHeaderSizeField = 4;
constexpr std::size_t kHeaderVersion = 8;
constexpr std::size_t kHeaderCount = 10;
constexpr std::size_t kHeaderKind = 20;
constexpr std::size_t kHeaderTime = 24;
constexpr std::size_t kHeaderSampleMemory = 28;
constexpr std::size_t kHeaderCreator = 32;
/// The header's kind word: a compressed patch text follows.
constexpr std::uint16_t kPatchKindText = 0x11;
/// Format version written when the settings name none.
constexpr std::uint16_t kDefaultFormatVersion = 0x70;

std::uint16_t formatVersion(bool forMulti)
{
    const std::int32_t v
        = forMulti ? gProgramSettings.multiFormatVersion : gProgramSettings.instrumentFormatVersion;
    // The header field has 16 bits, so a setting of 0, a negative one or one above 0xFFFF gives
    // way to the default instead of being cut.
    return static_cast<std::uint16_t>(v > 0 && v <= 0xFFFF ? v : kDefaultFormatVersion);
}

} // namespace

std::int32_t SamplerEngine::writePatchFile(std::int32_t slot, void** image)
{
    // Cleared first, so the early returns leave the caller with null and not a stale pointer.
    if (image)
        *image = nullptr;
    if (slot < -1 || slot >= Multi::kSlots || !image)
        return 0;
    std::uint32_t creator = 0;
    if (slot == -1) {
        // A multi has no fingerprint of its own here: it takes that of the first occupied slot, or
        // 0 when there is none.
        for (std::int32_t s = 0; s < Multi::kSlots; ++s)
            if (Instrument* ins = m_multi.instrument(s)) {
                creator = static_cast<std::uint32_t>(ins->fingerPrint);
                break;
            }
    } else if (Instrument* ins = m_multi.instrument(slot)) {
        creator = static_cast<std::uint32_t>(ins->fingerPrint);
    }
    return writePatchImage(slot, creator, 0, image);
}

std::int32_t SamplerEngine::writePatchImage(
    std::int32_t slot, std::uint32_t creator, std::uint32_t sampleMemory, void** image)
{
    if (image)
        *image = nullptr;
    if (slot < -1 || slot >= Multi::kSlots || !image)
        return 0;
    // The stream is a member and is used again for each image. The pointer handed out leads into
    // it, so the caller must copy or use the data before the next image is written, and must not
    // free it.
    m_patchStream.close();
    if (m_patchStream.openMemory(nullptr, 0, true) != 0)
        return 0;

    // Zero-filled, so the bytes without a field of their own are written as zeros and not as
    // leftover stack contents.
    unsigned char header[kPatchHeaderSize] = {};
    bytes::storeLE32(header + kHeaderMagic, slot == -1 ? kMultiPatchMagic : kInstrumentPatchMagic);
    bytes::storeLE32(header + kHeaderSizeField, kPatchHeaderSize);
    bytes::storeLE16(header + kHeaderVersion, formatVersion(slot == -1));
    bytes::storeLE16(header + kHeaderCount, 1);
    bytes::storeLE16(header + kHeaderKind, kPatchKindText);
    bytes::storeLE32(header + kHeaderTime, static_cast<std::uint32_t>(std::time(nullptr)));
    bytes::storeLE32(header + kHeaderSampleMemory, sampleMemory);
    bytes::storeLE32(header + kHeaderCreator, creator);
    // The header goes in raw, ahead of the compressed text. From here on ok carries the first
    // failure along, and later writes are skipped.
    bool ok = m_patchStream.writeRaw(header, sizeof header) == sizeof header;
    ok = ok && writeXmlHeader(m_patchStream);
    if (ok && slot == -1) {
        if (AudioBridge* io = audioIO()) {
            // The output counts are brought up to date just before they are saved. Without an
            // audio bridge the multi keeps the counts it has.
            m_multi.numOutStereo = io->stereoOutputCount();
            m_multi.numOutMono = io->monoOutputCount();
        }
        ok = m_multi.writeBankElement(m_patchStream, 0);
    } else if (ok) {
        // An empty slot adds no program and is no failure: the image then consists of the header
        // and the XML line.
        if (Instrument* ins = m_multi.instrument(slot))
            ok = ins->writeProgram(m_patchStream, slot, 0);
    }
    // The stream is closed before its length and data are read, so that they describe the finished
    // output.
    m_patchStream.close();
    // The upper limit is the largest value the 32-bit result can carry; the lower one rejects an
    // image shorter than its own header.
    if (!ok || m_patchStream.hasFailed() || m_patchStream.length() < kPatchHeaderSize
        || m_patchStream.length() > 0x7FFFFFFF)
        return 0;
    *image = const_cast<void*>(m_patchStream.data());
    return static_cast<std::int32_t>(m_patchStream.length());
}

void SamplerEngine::disableStartupMulti()
{
    if constexpr (kProductVariant != 1) {
        return;
    } else {
        LocationPath p = ProgramSettings::defaultFolder();
        LocationPath q = p;
        p.append(LocationPath(String("startup.mvm"), false));
        q.append(LocationPath(String("startup_disabled.mvm"), false));
        std::string from, to;
        // Nothing is touched unless the startup file exists. Without that test, the removal below
        // would delete a file disabled earlier with nothing to take its place.
        if (!p.toNativePath(from) || !q.toNativePath(to) || ::access(from.c_str(), F_OK) != 0)
            return;
        ::unlink(to.c_str());
        ::rename(from.c_str(), to.c_str());
    }
}

// ---------------------------------------------------------------------------

std::int32_t SamplerEngine::canDo(const char* feature) const
{
    // These answers differ from those in PluginBase: "offline" is 1 here and -1 there, for
    // example. A name that is not listed gets 0, the same answer as "noRealTime".
    static const FeatureAnswer kAnswers[] = {
        {"sendVstEvents", 1},
        {"sendVstMidiEvent", 1},
        {"sendVstTimeInfo", -1},
        {"receiveVstEvents", 1},
        {"receiveVstMidiEvent", 1},
        {"receiveVstTimeInfo", 1},
        {"offline", 1},
        {"noRealTime", 0},
        {"midiProgramNames", -1},
        {"conformsToWindowRules", 1},
    };
    return answerFeature(feature, kAnswers);
}

bool SamplerEngine::getOutputProperties(std::int32_t pin, std::int32_t maxLength, PinProperties& out) const
{
    const PluginDescriptor& d = pluginDescriptor();
    // Widened to 64 bits so that doubling it in the test below cannot overflow.
    const std::int64_t stereo = m_multi.numOutStereo;
    char shortLabel[128];
    char longLabel[128];
    if (pin >= 0 && pin < 2 * stereo) {
        // Clearing the lowest bit gives both pins of a pair the same label: pins 2 and 3 give k =
        // 3, so both read "3/4".
        const int k = (pin & ~1) + 1;
        std::snprintf(shortLabel, sizeof shortLabel, "%s %d/%d", d.shortName, k, k + 1);
        std::snprintf(longLabel, sizeof longLabel, "%s %d/%d", d.longName, k, k + 1);
        out.flags = 3;
    } else {
        // Pins after the stereo pairs are numbered singly from 1: with two pairs, pin 4 is the
        // first of them and reads "5".
        std::snprintf(shortLabel, sizeof shortLabel, "%s %d", d.shortName, pin + 1);
        std::snprintf(longLabel, sizeof longLabel, "%s %d", d.longName, pin + 1);
        out.flags = 1;
    }
    // The long label is taken when it fits into maxLength characters, not counting the terminator.
    out.label = static_cast<std::int64_t>(std::strlen(longLabel)) <= maxLength ? longLabel : shortLabel;
    return true;
}

void SamplerEngine::getMultiName(char* buffer, std::size_t size) const
{
    copyBounded(buffer, size, m_multi.name.c_str());
}

void SamplerEngine::setMultiName(const char* text)
{
    // Null is turned into an empty name, because assigning a null pointer to a string is not
    // allowed.
    m_multi.name = text ? text : "";
}

float SamplerEngine::getAutomationParameter(std::int32_t index) const
{
    // The sign is tested before the cast, since a negative index would become a huge unsigned one.
    // An unknown index reads as 0.
    if (index >= 0 && static_cast<std::size_t>(index) < m_automationValues.size())
        return m_automationValues[static_cast<std::size_t>(index)];
    return 0.0f;
}

void SamplerEngine::setAutomationParameter(std::int32_t index, float value)
{
    // The value is routed before the index is checked, so an index without a stored value still
    // reaches the routing; it is just not kept for getAutomationParameter.
    routeHostAutomation(index, value, -1);
    if (index >= 0 && static_cast<std::size_t>(index) < m_automationValues.size())
        m_automationValues[static_cast<std::size_t>(index)] = value;
}

void SamplerEngine::getParameterName(std::int32_t index, char* buffer, std::size_t size) const
{
    static const char* const kNames[] = {
        "Master Vol",
        "Delay Time",
        "Delay FB",
        "Delay Return",
        "Mstr Filt Cut",
        "Mstr Filt Res",
        "EQ Freq 1",
        "EQ BW 1",
        "EQ Gain 1",
        "EQ Freq 2",
        "EQ BW 2",
        "EQ Gain 2",
        "EQ Freq 3",
        "EQ BW 3",
        "EQ Gain 3",
    };
    // The position in the table is the parameter index, so the order of the names must not change.
    // The upper limit follows the table when names are appended.
    const bool known = index >= 0 && index < static_cast<std::int32_t>(std::size(kNames));
    copyBounded(buffer, size, known ? kNames[index] : "n/a");
}

void SamplerEngine::getParameterText(std::int32_t, char* buffer, std::size_t size) const
{
    copyBounded(buffer, size, "n/a");
}

std::int32_t SamplerEngine::stateSize()
{
    // While a load is running the multi is incomplete, so a size of 0 is reported instead of an
    // image of a half-loaded state.
    if (m_loading.load(std::memory_order_acquire))
        return 0;
    void* image = nullptr;
    // The size is found by building the whole image, so this call costs as much as a save and
    // replaces the image written before. On failure the pointer stays null and the size is 0.
    const std::int32_t n = writePatchFile(-1, &image);
    return image ? n + 5 : 0;
}

} // namespace zorvik
