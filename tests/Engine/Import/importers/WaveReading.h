// What libsndfile, an independent reader, makes of a WAV file the program
// wrote: rate, channels, 16-bit frames and the first loop of its smpl chunk.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace zorvik::test {

struct WaveRead {
    int rate = 0, channels = 0;
    std::vector<std::int16_t> frames; // interleaved
    int loops = 0, loopStart = -1, loopEnd = -1; // end one past the loop's last frame
};

inline WaveRead readWave(const std::filesystem::path& p)
{
    WaveRead w;
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return w;
    w.rate = info.samplerate;
    w.channels = info.channels;
    w.frames.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_short(f, w.frames.data(), info.frames);
    SF_INSTRUMENT inst{};
    if (sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE) {
        w.loops = inst.loop_count;
        w.loopStart = static_cast<int>(inst.loops[0].start);
        w.loopEnd = static_cast<int>(inst.loops[0].end);
    }
    sf_close(f);
    return w;
}

inline std::vector<std::int16_t> channelOf(const WaveRead& w, int c)
{
    std::vector<std::int16_t> out;
    for (std::size_t i = static_cast<std::size_t>(c); i < w.frames.size();
         i += static_cast<std::size_t>(w.channels))
        out.push_back(w.frames[i]);
    return out;
}

/// The files of a folder, sorted; none when it is not a folder.
inline std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> out;
    if (std::filesystem::is_directory(folder))
        for (const auto& e : std::filesystem::directory_iterator(folder))
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace zorvik::test
