// A zone maps one sample onto a rectangle of keys and velocities inside one
// group of an instrument, with the part of the sample that plays, eight loops,
// edge crossfades, its own volume, pan and tune and its slice markers.
//
// Threads: zones are built and edited on the main thread inside the engine's
// suspend bracket; the audio thread reads a zone only once `ready` is set
// (release store after clampToSample, acquire load at note-on).
#pragma once

#include "Engine/Analysis/MarkerList.h"
#include "Engine/Core/PatchValues.h"
#include "Engine/Core/SliceCursor.h"
#include "Engine/Core/ZoneLoop.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace zorvik {

class Group;
class LocationPath;
class ProgressWindow;
class SampleData;
class SamplePool;
class String;
struct SampleReferenceMemo;

/// Frames a zone's played range and a loop always span.
constexpr std::int32_t kMinZoneFrames = 4;

struct RetriggerInfo {
    std::uint8_t active = 0;
    std::int32_t clockCount = 0;
    std::int32_t lengthMode = -1;
    std::int32_t bars = -1;
    std::int32_t beats = -1;
    std::int32_t signNominator = -1;
    std::int32_t signDenominator = -1;
};

/// A key and velocity rectangle.
struct ZoneRect {
    std::uint8_t lowKey = 0, highKey = 0, lowVelocity = 0, highVelocity = 0;
};

class Zone {
public:
    // A load takes thousands of zones and the instrument it replaces has just
    // let as many go: freed zone blocks are kept (up to one full instrument's
    // worth) for the next zones instead of going back through the general heap.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* p, std::size_t size) noexcept;
    static void operator delete(void* p, std::size_t size, const std::nothrow_t&) noexcept;

    Zone() { init(); }
    Zone(const Zone&) = delete;
    Zone& operator=(const Zone&) = delete;

    /// Back to the state of a new zone (group and groupIndex untouched).
    void init();

    /// Applies a zone element's Parameters; 0. The range is clamped to the
    /// sample right away when the zone has one.
    std::int32_t readParameters(ValuePairList pairs, std::uint16_t version);
    /// Keys and velocities into the MIDI range, bounds in order.
    void clampRanges();
    /// Every loop back to the state of a new zone: off, start, length, count
    /// and crossfade 0, tuning 1.0.
    void resetLoops();
    /// Start within the sample, at least 4 frames before the end.
    void setSampleStart(std::int32_t start);
    /// End (counted back from the last frame, never above 0), at least 4
    /// frames after the start.
    void setSampleEnd(std::int32_t end);
    /// The played range and every active loop inside the sample: start in
    /// 0..frames-4, at least 4 frames played; a loop starts in 0..frames-4
    /// and spans 4..frames-start. Done before a zone becomes ready and after
    /// each load; a zone without sample is left alone.
    void clampToSample();
    /// Gives the group the sample's length in ms.
    void passLengthToGroup(bool useRange, bool force, bool recreate);
    /// Stores the engine's rate and the rate ratio in the sample.
    void setSampleRate(float engineRate);
    /// Snaps the active loops to the slice markers (slice_machine groups only).
    void clampLoops();
    /// Equal settings and a joinable rectangle (see the instrument's merge).
    bool canMergeWith(const Zone& other, ZoneRect* joined) const;

    /// Takes the sample reference of a zone element ("file", "file_ex" and
    /// "slice_<n>" keys): loads the sample named (relative locations are
    /// joined to basePath, the patch's folder), then sets the slice markers,
    /// moved to data held at another rate than the file's. pathStyle 1 reads
    /// "file" texts with colons, any other value with backslashes. The result
    /// of loadSample, or 1 when the element names no sample. A memo (may be
    /// null) keeps the last location read for the next zone of the same load.
    std::int32_t readSampleReference(ValuePairList keys, SamplePool& pool, const LocationPath& basePath,
        std::uint16_t pathStyle, bool inflateToFloat, std::int32_t preloadLimit, ProgressWindow* progress,
        bool firstOfBatch, SampleReferenceMemo* memo = nullptr);
    /// Gives the zone the sample at path from the pool (releasing the one it
    /// held), watching free memory per batch and asking the user about files
    /// that fail (missing files go to the missing-sample search from
    /// basePath), then fits the zone to the sample: slices of loop files,
    /// loops (the sample's own ones and spread placeholders unless
    /// keepLoops), analysis markers of the tone and time machine modes, the
    /// stereo flag, and range and loops clamped into the sample.
    /// kZoneLoaded (0), kZoneIgnored (1), kZoneNoMemory (2), kZoneDamaged (3)
    /// or kZoneStop (4); after a memory warning answered No the zone keeps the
    /// sample and the result is kZoneStop. A memo (may be null; used only when
    /// path is its location) keeps what the next zone naming the same
    /// location can take without looking it up again.
    std::int32_t loadSample(const LocationPath& path, const LocationPath& basePath, SamplePool& pool,
        bool inflateToFloat, std::int32_t preloadLimit, ProgressWindow* progress, bool keepLoops,
        bool firstOfBatch, std::int32_t accountLimit, bool loadData, SampleReferenceMemo* memo = nullptr);
    /// Builds the slice markers from the slice lengths stored in a loop file
    /// (an AIFF file with slice data); -1 without sample or slice data.
    std::int32_t loadQlxSlices(const LocationPath& path);
    /// Boundary markers (flag MarkerList::kBoundary) at the sample start and
    /// end of an allocated slice list; their indices go to the list's
    /// startMarkerIndex and endMarkerIndex.
    void insertBoundaryMarkers();
    /// Slices the play range at the transients of the sample's energy curve
    /// (sensitivity 0..1: threshold 128 down to 1); locked markers survive.
    /// The markers the scan found, 0 when nothing was scanned (a sample not
    /// held in memory gets an empty list). Only for a zone with a sample.
    std::int32_t detectSlices(float sensitivity);
    /// n equal slices of the play range, locked markers kept; n, or 0 (no
    /// change) for a zone without a sample or n below 1.
    std::int32_t sliceEvenly(std::int32_t n);
    /// Hands the slice list to whatever plays it (after every change of the
    /// sample, its range or its slices).
    void updateSlicePlayback();
    /// Writes the slices as a Standard MIDI File: one note per slice from
    /// firstKey up, at the tempo that makes the play range one bar of
    /// numerator/denominator (tempo 0) or at the tempo given. The tempo
    /// written, or 0.0 when there is no slice list, the arguments make no
    /// tempo or the file cannot be written (no file is left then).
    double exportSlicesToMidiFile(const LocationPath& path, const String& name, std::int32_t firstKey,
        std::int32_t numerator, std::int32_t denominator, float gapMs, double tempo);
    /// The analysis markers of the tone and time machine modes (the period
    /// markers), with progress in the window when one is given; 0 when the
    /// record holds no buffers of its format.
    static std::int32_t storeSliceInfo(SampleData& sample, ProgressWindow* progress);
    /// The onset markers of the time_machine2 mode with the group's analysis
    /// setting; 0 when the record holds no buffers of its format.
    static std::int32_t loadSliceInfo(SampleData& sample, std::int32_t analysisSetting);

    bool isReady() const { return ready.load(std::memory_order_acquire) != 0; }
    std::int32_t frames() const;

    // Leading words other parts keep per zone.
    std::int32_t reserved0 = 0;
    std::int32_t reserved1 = -1;

    std::uint8_t selectedForEdit = 0;
    std::uint8_t stereo = 1;
    RetriggerInfo mRetriggerInfo;
    SampleData* sample = nullptr;
    MarkerList sliceMarkers;
    /// Plays the slices as notes of their own (slice_machine groups that do
    /// not play them inside one voice); built when a suspend bracket ends.
    SliceCursor sliceCursor;
    float slicerSens = 0.0f;
    std::int32_t sourceZoneIdx = -1;
    std::int32_t sourceZoneSliceIdx = -1;
    std::int32_t expandedSliceKey = -1;
    float origTempo = -1.0f;
    ZoneLoop loops[kZoneLoops];
    std::int32_t sampleStart = 0;
    std::int32_t sampleEnd = 0;
    std::uint8_t lowVelocity = 0, highVelocity = 0, lowKey = 0, highKey = 0;
    std::uint8_t fadeLowVelo = 0, fadeHighVelo = 0, fadeLowKey = 0, fadeHighKey = 0;
    std::uint8_t rootKey = 36;
    std::uint8_t nameClash = 0;
    std::atomic<std::uint8_t> ready{0};
    float zoneVolume = 1.0f;
    float zonePan = 0.5f;
    float zoneTune = 1.0f;
    Group* group = nullptr;
    std::int32_t groupIndex = 0;
    /// How the sample editor last showed this zone (not saved): the frame at
    /// its left edge, frames per pixel (linear zoom; 0 until fitted), the
    /// power-of-two zoom exponent and the amplitude zoom as a fraction 0..1.
    std::int32_t viewFirstFrame = 0;
    float viewFramesPerPixel = 0.0f;
    std::int32_t viewZoomExponent = -1;
    float viewAmplitude = 0.0f;
    /// The editor's tempo marker is shown, and the bars ruler's time
    /// signature (0 or less: 4). View state as well, not saved.
    std::uint8_t viewTempoLength = 0;
    std::int32_t viewBarNumerator = 0;
    std::int32_t viewBarDivisor = 0;
};

} // namespace zorvik
