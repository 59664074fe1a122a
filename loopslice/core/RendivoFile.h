#pragma once
// Loop file detection and reading: QLX2 (a "CAT " tree with QPAC audio), and
// the two older AIFF-based formats QLX1 and Rendivo 1.x. One reader opens a
// media (always a memory media over the caller's buffer here), recognises the
// format, reads the header into the loop information block and, on request,
// the sample, slices, sequencer settings, loop flags and creator strings.
// Every read opens fresh chunk readers, so they may run in any order.

#include <cstdint>
#include <memory>
#include <string>

#include "loopslice/core/Helpers.h"
#include "loopslice/core/Sequencer.h"
#include "loopslice/core/Slices.h"
#include "loopslice/core/WaveSample.h"
#include "loopslice/kestrum/Codes.h"

namespace NSKestrum {
/// Base of the chunk records: parsed on construction, XBadFormat on a failed check.
class CABCFormat {
public:
    virtual void unused() = 0;
    virtual ~CABCFormat() = default;
};
} // namespace NSKestrum

namespace qlx {

const NSKestrum::CFileType& qlx2FileType();
const NSKestrum::CFileType& qlx1FileType();
const NSKestrum::CFileType& rendivoFileType();

/// The five creator strings of a QLX2 "CREI" chunk.
class CQLX2CreatorInfoChunk : public NSKestrum::CABCFormat {
public:
    explicit CQLX2CreatorInfoChunk(NSKestrum::CMedia& media);
    void unused() override { }
    std::string strings[5];
};

/// Maps a 0..127 device value of a version-1.0 file to an envelope index.
int32_t convertLegacyEnvelopeValue(int32_t v, bool top, int32_t rate);

/// The matching file type, or null; never throws; the position is kept.
std::unique_ptr<NSKestrum::CFileType> detectLoopFormat(NSKestrum::CMedia& media);
bool isLoopFile(NSKestrum::CMedia& media);

class CRendivoFile {
public:
    /// Recognises the format (none: XUnsupportedFormat) and reads its header.
    explicit CRendivoFile(NSKestrum::CMedia& media);
    virtual ~CRendivoFile() = default;

    void copyInfo(CLoopInfoBlock& out) const { out = info_; }
    const CLoopInfoBlock& info() const { return info_; }
    NSKestrum::CFileType fileType() const { return *type_; }
    bool isQLX2() const;

    std::unique_ptr<C16BitWaveSample> readSample(CQLX2DecompressCallback& progress);
    void readSlices(CSliceSequence& sequence);
    void readSequencerSettings(CRendivoSequencer& sequencer);
    void readFlags(uint8_t flags[2]);
    std::unique_ptr<CQLX2CreatorInfoChunk> readCreatorInfo();

private:
    enum Kind { QLX2, QLX1, Rendivo };
    Kind kind() const;
    void readQLX2Header();
    void readQLX1Header();
    void readRendivoHeader();

    CLoopInfoBlock info_;
    std::unique_ptr<NSKestrum::CFileType> type_;
    NSKestrum::CMedia& media_;
};

} // namespace qlx
