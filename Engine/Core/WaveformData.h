// What the sample editor asks the engine for to draw a zone's waveform: one
// minimum and maximum per screen column, scaled to -1..1.
#pragma once

#include <cstdint>

namespace zorvik {

/// Filled by the editor and passed by pointer to
/// SamplerEngine::computeWaveform / computeWaveformLog.
struct WaveformRequest {
    std::int32_t slot = 0;
    std::int32_t zone = 0;
    /// The frame at the left edge.
    std::int32_t startFrame = 0;
    std::int32_t columns = 0;
    /// Frames per column (computeWaveform), or 2 to the power zoomExponent
    /// frames per column (computeWaveformLog).
    union {
        float framesPerColumn;
        std::int32_t zoomExponent;
    };
    /// Written by computeWaveformLog: the exponent it used.
    std::int32_t usedExponent = 0;
    /// For a stereo sample the second channel's columns become the overlap
    /// of both channels.
    std::uint8_t overlapStereo = 0;
    /// Two floats (minimum, maximum) per column; channel c starts at pair
    /// c * columns. Room for two channels.
    float* out = nullptr;
    /// Left alone by the computations (the editor's own words).
    std::int32_t editorWords[2] = {0, 0};
    /// Written: columns filled for the last channel, channels computed.
    std::int32_t columnsDone = 0;
    std::int32_t channelsDone = 0;

    WaveformRequest()
        : framesPerColumn(0.0f)
    {
    }
};

} // namespace zorvik
