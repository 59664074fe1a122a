#include <cstdint>
#include <memory>
#include <new>

#include "loopslice/core/Qpac.h"
#include "loopslice/core/RendivoFile.h"
#include "loopslice/core/Sequencer.h"
#include "loopslice/core/Slices.h"
#include "loopslice/kestrum/Media.h"

// The loop-file parser itself, below the exports: recognition, the header,
// and every read operation in turn on whatever the header let through, each
// on a fresh pass over the bytes as the loop object does it. Every failure
// must come out as one of the library's exceptions; nothing may read outside
// the input or allocate by a bad field (run with -rss_limit_mb).
namespace {

// Reports progress and asks to go on; an abort path is covered by QLXCreate.
struct Progress : qlx::CQLX2DecompressCallback {
    bool reportProgress(int32_t) override { return false; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NSKestrum::CMemoryMedia media(int64_t(size), data);
    if (!qlx::isLoopFile(media))
        return 0;
    try {
        qlx::CRendivoFile file(media);
        Progress progress;
        std::unique_ptr<qlx::C16BitWaveSample> sample = file.readSample(progress);
        sample->attachPreview();
        qlx::CSliceSequence slices(sample.get());
        qlx::CRendivoSequencer sequencer(sample.get());
        sequencer.setSliceSequence(&slices);
        file.readSlices(slices);
        file.readSequencerSettings(sequencer);
        uint8_t flags[2] = {1, 0};
        file.readFlags(flags);
        file.readCreatorInfo();
        sequencer.rebuildSegments();
    } catch (const NSKestrum::XBase&) {
    } catch (const qlx::XUnderflowOnInputBitStream&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
