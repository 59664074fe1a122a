// Onset markers of a marker list, from the onset analysis.

#include "Engine/Analysis/MarkerList.h"
#include "Engine/Analysis/OnsetAnalysis.h"

#include <cstring>
#include <vector>

namespace zorvik {

namespace {

constexpr std::int32_t kFeedBlock = 4096;

bool usable(const ChannelReader* c)
{
    return c && c->isValid() && c->frameCount() > 0;
}

// Feeds the whole sample in blocks of 4096 frames; the block that reaches the
// end is zero-padded and is the last one (a sample of an exact multiple of
// 4096 frames ends with an all-zero block).
template <typename Feed>
void feedSample(const ChannelReader* const* readers, std::int32_t channels, std::int32_t frames, Feed feed)
{
    // One run of 4096 floats per channel, back to back; a mono sample hands the feed a null second
    // pointer.
    std::vector<float> buffers(static_cast<std::size_t>(kFeedBlock) * channels);
    const float* pointers[2] = {buffers.data(), channels > 1 ? buffers.data() + kFeedBlock : nullptr};
    // The start is 64-bit, so adding a block near the top of the 32-bit frame range cannot
    // overflow.
    for (std::int64_t start = 0;; start += kFeedBlock) {
        for (std::int32_t c = 0; c < channels; ++c)
            readers[c]->readFrames(
                start, kFeedBlock, buffers.data() + static_cast<std::size_t>(c) * kFeedBlock);
        feed(pointers, kFeedBlock);
        if (start + kFeedBlock > frames)
            break;
    }
}

} // namespace

// Type 0 runs the sample through twice, first to choose a window and then to detect with it. Types
// 1 to 4 fix the window at 256, 512, 1024 or 2048 frames, and other values keep 512.
void MarkerList::detectOnsets(
    const ChannelReader* first, const ChannelReader* second, std::int32_t analysisType)
{
    if (analysisType == lastOnsetAnalysis && isAllocated())
        return;
    lastOnsetAnalysis = analysisType;
    const std::int32_t channels = second ? 2 : 1;
    if (!usable(first) || (second && !usable(second)))
        return;
    const std::int32_t frames = first->frameCount();
    const ChannelReader* readers[2] = {first, second};

    std::int32_t window = 512;
    switch (analysisType) {
    case 1:
        window = 256;
        break;
    case 2:
        window = 512;
        break;
    case 3:
        window = 1024;
        break;
    case 4:
        window = 2048;
        break;
    case 0: {
        OnsetAnalyser* analyser = nullptr;
        createOnsetAnalyser(&analyser, channels);
        if (!analyser)
            return;
        feedSample(
            readers, channels, frames, [&](const float* const* p, std::int32_t n) { analyser->feed(p, n); });
        window = analyser->chooseWindowSize();
        destroyOnsetObject(analyser);
        break;
    }
    default:
        break;
    }

    OnsetResultList* results = nullptr;
    createOnsetList(&results);
    if (!results)
        return;
    results->reserve(8192);
    OnsetDetector* detector = nullptr;
    createOnsetDetector(&detector, results, window, 0, channels);
    if (!detector) {
        destroyOnsetList(results);
        return;
    }
    feedSample(
        readers, channels, frames, [&](const float* const* p, std::int32_t n) { detector->feed(p, n); });
    detector->finish();

    OnsetResult* items = nullptr;
    results->items(&items);
    std::int32_t kept = results->count();
    // The zero padding lets the detector report boundaries past the sample's end. Positions
    // ascend, so these sit at the back and trimming from there is enough.
    while (kept > 0 && items[kept - 1].position > frames)
        --kept;
    std::vector<std::int32_t> pairs;
    pairs.reserve(2 * static_cast<std::size_t>(kept) + 4);
    // The pairs have to open at frame 0 even when the list came back empty.
    if (kept == 0 || items[0].position != 0) {
        pairs.push_back(0);
        pairs.push_back(0);
    }
    for (std::int32_t i = 0; i < kept; ++i) {
        std::int32_t bits;
        // The float's bits travel unchanged in an integer slot, so positions and strengths share
        // one array. The zeros pushed for the end markers read back as strength 0.0.
        std::memcpy(&bits, &items[i].strength, sizeof bits);
        pairs.push_back(items[i].position);
        pairs.push_back(bits);
    }
    // For 10000 frames with results at 0 and 3000, the pairs are (0, 0), (3000, bits) and (10000,
    // 0), so the count passed on is 3.
    if (kept == 0 || items[kept - 1].position < frames) {
        pairs.push_back(frames);
        pairs.push_back(0);
    }
    // The detector holds a pointer to the list, so it goes first; pairs already has its own copies
    // of the values.
    destroyOnsetObject(detector);
    destroyOnsetList(results);
    assign(pairs.data(), static_cast<std::int32_t>(pairs.size() / 2), frames);
}

} // namespace zorvik
