/*
 * Loads a sliced loop file through the external Qlx library and renders it into one continuous
 * sample with a slice table. The whole file is read into memory, the library opens a loop from
 * those bytes, and the output rate is set before lengths are worked out. Slices are then rendered
 * one at a time into a float buffer, and store() converts each value to the format the sample
 * holds. LibraryUser undoes the library steps on each return, so the reader can leave at any
 * failed call.
 */
#include "Engine/Import/QlxSampleReader.h"

#include "Engine/Base/File.h"
#include "Engine/Qlx/QlxLibrary.h"
#include "gp/ByteOrder.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zorvik {

namespace {

constexpr double kPulsesPerBeat = 15360.0;
// Rendered frames of one slice beyond this are refused.
constexpr std::int32_t kMaxSliceFrames = 1 << 26;

// Releases the loop and the library on every way out.
class LibraryUser {
public:
    ~LibraryUser()
    {
        // The loop goes before the library is unloaded, since destroying it is itself a library
        // call. A zero handle means no loop was created.
        if (handle != 0)
            QlxLibrary::destroy(&handle);
        if (bound)
            QlxLibrary::unload();
    }
    bool bound = false;
    QLXLoopHandle handle = 0;
};

float clipped(float v)
{
    // The test is negated so that NaN, which fails every comparison, also ends up at full scale by
    // its sign; converting NaN to an integer is undefined.
    if (!(std::fabs(v) < 1.0f))
        return std::signbit(v) ? -1.0f : 1.0f;
    return v;
}

void store(SampleData& s, int c, std::int64_t frame, float v)
{
    SampleChannel* ch = s.channelBuffer(c);
    if (!ch || !ch->isAllocated())
        return;
    switch (s.format) {
    case kSampleFormat16:
        // The cast truncates toward zero: 0.5 gives 16383.5 and is stored as 16383, -0.5 as
        // -16383.
        s.channels16[c].frames()[frame] = static_cast<std::int16_t>(clipped(v) * 32767.0f);
        break;
    case kSampleFormat24: {
        const std::int32_t w = static_cast<std::int32_t>(clipped(v) * 8388607.0f);
        std::uint8_t* p = s.channels24[c].frames() + 3 * frame;
        bytes::storeLE24(p, static_cast<std::uint32_t>(w));
        break;
    }
    case kSampleFormatFloat:
        // Float samples keep values beyond full scale; only the integer formats clip.
        s.channelsFloat[c].frames()[frame] = v;
        break;
    default:
        break;
    }
}

} // namespace

int readQlxFile(SampleData& sample, const LocationPath& path, bool, std::int64_t)
{
    LibraryUser user;
    if (QlxLibrary::bind() != QlxLibrary::kSuccess)
        return kSampleCorrupt;
    user.bound = true;

    std::vector<unsigned char> bytes;
    {
        DiskFile file;
        if (file.open(path, false, false, false) != kFileOk)
            return kSampleCannotOpen;
        const std::int64_t size = file.size();
        // The library takes the length as a 32-bit integer, so larger files are refused before the
        // cast.
        if (size < 0 || size > 0x7FFFFFFF)
            return kSampleCannotOpen;
        bytes.resize(static_cast<std::size_t>(size));
        if (!bytes.empty() && file.read(bytes.data(), bytes.size()) != bytes.size())
            return kSampleCannotOpen;
    }

    if (QlxLibrary::create(&user.handle, bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr, 0)
        != QlxLibrary::kSuccess)
        return kSampleCorrupt;
    QLXLoopInfo info{};
    if (QlxLibrary::getInfo(user.handle, sizeof info, &info) != QlxLibrary::kSuccess)
        return kSampleCorrupt;
    // Rendered at the engine's rate, or at the loop's own when none is set.
    const std::int32_t rate = sample.targetRate != 0 ? sample.targetRate : info.sampleRate;
    if (QlxLibrary::setOutputSampleRate(user.handle, rate) != QlxLibrary::kSuccess)
        return kSampleCorrupt;
    if (QlxLibrary::getInfo(user.handle, sizeof info, &info) != QlxLibrary::kSuccess)
        return kSampleCorrupt;
    // A tempo of zero would divide by zero below, and the output buffers provide for one or two
    // channels only.
    if (info.originalTempo <= 0 || info.channels < 1 || info.channels > 2 || info.sliceCount < 0
        || info.ppqLength < 0)
        return kSampleCorrupt;

    sample.tempo = static_cast<float>(info.originalTempo) * 0.001f;
    // Divided, not multiplied by reciprocals: a slice on a beat lands on its
    // frame exactly instead of one frame early.
    const double framesPerBeat = static_cast<double>(rate) * 60.0 * 1000.0 / info.originalTempo;
    // At 44100 Hz and a stored tempo of 120000 (120 beats per minute) a beat is 22050 frames, so a
    // length of 61440 pulses, four beats, gives 88200 frames.
    const double count = static_cast<double>(info.ppqLength) * framesPerBeat / kPulsesPerBeat;
    if (!(count >= 0.0 && count < 2147483647.0))
        return kSampleCorrupt;
    const std::int32_t frames = static_cast<std::int32_t>(count);

    sample.allocate(info.channels, 16, static_cast<float>(rate), frames);
    // The buffers are refused when memory runs short: nothing can be rendered.
    if (!sample.isLoaded())
        return kSampleCannotLoad;
    sample.rateRatio = 1.0;
    // One entry more than there are slices: the last marks the end of the loop.
    if (!sample.loopSlices.resize(info.sliceCount + 1, frames))
        return kSampleCorrupt;

    std::vector<float> buffer;
    for (std::int32_t i = 0; i < info.sliceCount; ++i) {
        QLXSliceRecord slice{};
        if (QlxLibrary::getSliceInfo(user.handle, i, sizeof slice, &slice) != QlxLibrary::kSuccess)
            return kSampleCorrupt;
        if (slice.sampleLength < 0 || slice.sampleLength > kMaxSliceFrames)
            return kSampleCorrupt;
        const double at = slice.ppqPosition < 1 ? 0.0 : framesPerBeat * slice.ppqPosition / kPulsesPerBeat;
        const std::int64_t position = static_cast<std::int64_t>(std::min(at, 2147483647.0));
        const std::size_t length = static_cast<std::size_t>(slice.sampleLength);
        buffer.assign(length * static_cast<std::size_t>(info.channels), 0.0f);
        // The buffer is planar: all frames of the first channel, then all of the second, hence the
        // index c * length + j below.
        QLXOutputBuffers out{buffer.data(), info.channels == 2 ? buffer.data() + length : nullptr};
        if (QlxLibrary::renderSlice(user.handle, i, slice.sampleLength, &out) != QlxLibrary::kSuccess)
            return kSampleCorrupt;
        // Values replace what is there, so where slices overlap the later one wins, and a tail
        // past the end of the loop is cut.
        for (int c = 0; c < info.channels; ++c)
            for (std::size_t j = 0; j < length && position + static_cast<std::int64_t>(j) < frames; ++j)
                store(sample, c, position + static_cast<std::int64_t>(j), buffer[c * length + j]);
        sample.loopSlices.setPosition(i, static_cast<std::int32_t>(position));
    }
    sample.loopSlices.setPosition(info.sliceCount, frames);
    return kSampleOk;
}

} // namespace zorvik
