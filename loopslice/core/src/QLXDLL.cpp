/*
 * The library's entry points: each finds the loop behind a handle, checks the arguments and passes
 * the work to its CQLXObject, while guarded turns exceptions into result codes. The instance owns
 * the loops from create until destroyLoop or its own destruction. A preview must be stopped before
 * its loop can be destroyed or its output rate changed.
 */
#include "loopslice/core/QLXDLL.h"

#include <cstring>
#include <new>

#include "loopslice/core/DspTables.h"

namespace qlx {

namespace {

// Says which results a call may give for an exception. Create and InfoFromBuffer parse file data
// and so report file errors by name; the other kinds turn them into QLX_FAILED.
enum class Kind { Create, InfoFromBuffer, Query, Plain, Batch };

template <class F> int32_t guarded(Kind kind, F&& body)
{
    try {
        return body();
    } catch (const XRendivoFileHasZeroLoopLength&) {
        return kind == Kind::Create || kind == Kind::InfoFromBuffer ? QLX_ZERO_LOOP_LENGTH : QLX_FAILED;
    } catch (const XQLX2FileTooNew&) {
        return kind == Kind::Create || kind == Kind::InfoFromBuffer ? QLX_VERSION_NOT_SUPPORTED : QLX_FAILED;
    } catch (const XQLX2UserAborted&) {
        return kind == Kind::Create ? QLX_ABORTED : QLX_FAILED;
    } catch (const NSKestrum::XMedia&) {
        return kind == Kind::Create || kind == Kind::InfoFromBuffer ? QLX_BAD_FILE : QLX_FAILED;
    } catch (const std::bad_alloc&) {
        switch (kind) {
        case Kind::Plain:
            return QLX_FAILED;
        case Kind::Batch:
            // The caller gets QLX_OK here, so that result alone does not show that the buffers
            // were filled.
            return QLX_OK; // the batch is given up
        default:
            return QLX_OUT_OF_MEMORY;
        }
    } catch (...) {
        return QLX_FAILED;
    }
}

} // namespace

bool CCreateCallback::reportProgress(int32_t framesDone)
{
    if (!cb_)
        return false;
    // A loop of no frames is complete from the start.
    const int32_t percent = total_ <= 0 ? 100 : mulDiv(framesDone, 100, total_);
    // Only a callback result of exactly 1 counts as true; having no callback gives the same answer
    // as any other result.
    return cb_(percent, user_) == 1;
}

uint32_t objectFromHandle(uint32_t value)
{
    // Exclusive or undoes itself, so this one function maps ids to handles and handles to ids. The
    // mask itself would turn into 0, which stands for no loop, and is therefore left as it is.
    return value == kHandleMask ? value : value ^ kHandleMask;
}

CQLXDLL::CQLXDLL(std::string modulePath, const char* versionRecord)
    : NSKestrum::CDLL(std::move(modulePath), versionRecord)
{
}

CQLXDLL::~CQLXDLL()
{
    // The list holds plain pointers that it owns, so loops the caller never destroyed are freed
    // here.
    for (CQLXObject* o : loops_)
        delete o;
}

bool CQLXDLL::open()
{
    open_ = true;
    return true;
}

void CQLXDLL::close()
{
    // Only the flag changes; the loops and their handles stay.
    open_ = false;
}

uint32_t CQLXDLL::newId() const
{
    for (;;) {
        ++lastId_;
        // Ids 0 and kHandleMask would both become the handle kHandleMask, so neither is given out.
        if (lastId_ == 0 || lastId_ == kHandleMask)
            continue;
        bool used = false;
        // The counter can wrap around, so an id still held by a living loop is passed over.
        for (const CQLXObject* o : loops_)
            used = used || o->id == lastId_;
        if (!used)
            return lastId_;
    }
}

bool CQLXDLL::isValidHandle(QLXLoopHandle handle) const
{
    return find(handle) != nullptr;
}

CQLXObject* CQLXDLL::find(QLXLoopHandle handle) const
{
    if (handle == 0)
        return nullptr;
    const uint32_t id = objectFromHandle(handle);
    for (CQLXObject* o : loops_)
        if (o->id == id)
            return o;
    return nullptr;
}

int32_t CQLXDLL::create(
    QLXLoopHandle* handle, const void* buffer, int32_t size, QLXProgressCallback callback, intptr_t userData)
{
    return guarded(Kind::Create, [&]() -> int32_t {
        if (!handle || !buffer || size < 1)
            return QLX_INVALID_ARGUMENT;
        *handle = 0;
        // From here on a failure leaves the caller's handle at 0, since it was cleared just
        // before.
        NSKestrum::CMemoryMedia media(size, buffer);
        if (!isLoopFile(media))
            return QLX_BAD_FILE;
        std::unique_ptr<C16BitWaveSample> sample;
        {
            // The file and the progress object live only in this block; the CQLXObject constructor
            // opens the same media again for the slices and settings.
            CRendivoFile file(media);
            CCreateCallback progress(file.info().format.length, callback, userData);
            sample = file.readSample(progress);
        }
        auto object = std::make_unique<CQLXObject>(media, sample);
        object->id = newId();
        // The object stays in its unique_ptr until the list has taken the pointer, so it is freed
        // if pushBack throws.
        loops_.pushBack(object.get());
        CQLXObject* o = object.release();
        *handle = objectFromHandle(o->id);
        return QLX_OK;
    });
}

void CQLXDLL::destroyLoop(QLXLoopHandle* handle)
{
    try {
        if (!handle)
            return;
        CQLXObject* o = find(*handle);
        // With a preview running nothing happens and the handle keeps its value; a caller can tell
        // success by the handle becoming 0.
        if (!o || o->isPreviewRunning())
            return;
        for (auto it = loops_.begin(); it != loops_.end(); ++it) {
            if (*it == o) {
                // The entry leaves the list before the object is deleted, so find cannot meet a
                // dangling pointer. The loop stops at once because erase invalidates the iterator.
                loops_.erase(it);
                break;
            }
        }
        delete o;
        *handle = 0;
    } catch (...) {
    }
}

int32_t CQLXDLL::getInfo(QLXLoopHandle handle, uint32_t recordSize, QLXLoopInfo* info)
{
    return guarded(Kind::Query, [&]() -> int32_t {
        // The handle is checked before the other arguments, so a bad handle is the error reported
        // when several things are wrong.
        CQLXObject* o = find(handle);
        if (!o)
            return QLX_INVALID_HANDLE;
        if (!info)
            return QLX_INVALID_ARGUMENT;
        if (recordSize < 32)
            return QLX_RECORD_TOO_SMALL;
        // The size given by the caller is cleared in full, so it must be the true size of the
        // record; bytes past the known fields read as 0.
        std::memset(info, 0, recordSize);
        const CLoopInfoBlock& b = o->infoBlock();
        info->channels = b.format.channels;
        info->sampleRate = b.format.sampleRate;
        // This is the exporter's count, which is 1 when the loop is not in slice mode.
        info->sliceCount = o->exporter().sliceCount();
        info->tempo = b.tempo;
        info->ppqLength = o->exporter().ppqLength();
        info->timeSignatureNumerator = o->exporter().numerator();
        info->timeSignatureDenominator = o->exporter().denominator();
        info->originalTempo = o->sequencer().originalTempo();
        return QLX_OK;
    });
}

int32_t CQLXDLL::getInfoFromBuffer(int32_t size, const void* buffer, uint32_t recordSize, QLXLoopInfo* info)
{
    return guarded(Kind::InfoFromBuffer, [&]() -> int32_t {
        if (size < 1 || !buffer)
            return QLX_INVALID_ARGUMENT;
        if (recordSize < 32)
            return QLX_RECORD_TOO_SMALL;
        if (!info)
            return QLX_INVALID_ARGUMENT;
        NSKestrum::CMemoryMedia media(size, buffer);
        if (!isLoopFile(media))
            return QLX_BAD_FILE;
        const CRendivoFile file(media);
        const CLoopInfoBlock& b = file.info();
        std::memset(info, 0, recordSize);
        info->channels = b.format.channels;
        info->sampleRate = b.format.sampleRate;
        // The count comes straight from the file header, as no sequencer or exporter is built
        // here.
        info->sliceCount = b.slicesInLoop;
        const int64_t beats = loopLengthInBeats(b.bars, b.numerator, b.beats);
        // Thrown inside guarded, this reaches the caller as QLX_ZERO_LOOP_LENGTH, with the record
        // already cleared and partly filled.
        if (beats == 0)
            throw XRendivoFileHasZeroLoopLength();
        info->tempo = b.tempo;
        info->timeSignatureNumerator = b.numerator;
        info->timeSignatureDenominator = b.denominator;
        // The same formula as CExporter::ppqLength, so both calls agree for the same time
        // signature and length; change them together.
        info->ppqLength = mulDiv(kPulsesPerQuarter, 4 * beats, b.denominator);
        info->originalTempo
            = tempoFromLength(int64_t(b.format.loopEnd) - b.format.loopStart, b.format.sampleRate, beats);
        return QLX_OK;
    });
}

int32_t CQLXDLL::getCreatorInfo(QLXLoopHandle handle, uint32_t recordSize, QLXCreatorStrings* strings)
{
    return guarded(Kind::Query, [&]() -> int32_t {
        CQLXObject* o = find(handle);
        if (!o)
            return QLX_INVALID_HANDLE;
        if (!strings)
            return QLX_INVALID_ARGUMENT;
        // Five strings of 256 bytes make 1280.
        if (recordSize < 1280)
            return QLX_RECORD_TOO_SMALL;
        // Cleared before the check below, so the strings are empty when QLX_NO_CREATOR_INFO is
        // returned.
        std::memset(strings, 0, recordSize);
        if (!o->hasCreatorInfo())
            return QLX_NO_CREATOR_INFO;
        o->getCreatorInfo(*strings);
        return QLX_OK;
    });
}

int32_t CQLXDLL::getSliceInfo(QLXLoopHandle handle, int32_t index, uint32_t recordSize, QLXSliceRecord* slice)
{
    return guarded(Kind::Query, [&]() -> int32_t {
        CQLXObject* o = find(handle);
        if (!o)
            return QLX_INVALID_HANDLE;
        if (!slice)
            return QLX_INVALID_ARGUMENT;
        if (recordSize < 8)
            return QLX_RECORD_TOO_SMALL;
        if (index < 0 || index >= o->exporter().sliceCount())
            return QLX_BAD_SLICE_INDEX;
        std::memset(slice, 0, recordSize);
        const CSliceInfo si = o->exporter().getSliceInfo(index);
        slice->ppqPosition = si.ppqStart;
        // The length is in frames at the current output rate and is the least capacity renderSlice
        // accepts.
        slice->sampleLength = si.length;
        return QLX_OK;
    });
}

int32_t CQLXDLL::setOutputSampleRate(QLXLoopHandle handle, int32_t rate)
{
    return guarded(Kind::Query, [&]() -> int32_t {
        CQLXObject* o = find(handle);
        if (!o)
            return QLX_INVALID_HANDLE;
        if (rate < kMinOutputRate || rate > kMaxOutputRate)
            return QLX_BAD_SAMPLE_RATE;
        // The preview renders through the same sequencer, so its rate stays fixed until
        // stopPreview.
        if (o->isPreviewRunning())
            return QLX_PREVIEW_RUNNING;
        o->setOutputSampleRate(rate);
        return QLX_OK;
    });
}

int32_t CQLXDLL::renderSlice(QLXLoopHandle handle, int32_t index, int32_t capacity, QLXOutputBuffers* buffers)
{
    return guarded(Kind::Query, [&]() -> int32_t {
        CQLXObject* o = find(handle);
        if (!o)
            return QLX_INVALID_HANDLE;
        // Equal pointers cover both one buffer given twice and two null ones.
        if (!buffers || buffers->left == buffers->right)
            return QLX_INVALID_ARGUMENT;
        if (o->infoBlock().format.channels == 2) {
            if (!buffers->left || !buffers->right)
                return QLX_INVALID_ARGUMENT;
        } else if (!buffers->left || buffers->right) {
            return QLX_INVALID_ARGUMENT;
        }
        if (index < 0 || index >= o->exporter().sliceCount())
            return QLX_BAD_SLICE_INDEX;
        // Too small a capacity is refused rather than cut short; a larger one is filled up with
        // silence.
        if (capacity < o->exporter().getSliceInfo(index).length)
            return QLX_BUFFER_TOO_SMALL;
        o->renderSlice(index, capacity, buffers->left, buffers->right);
        return QLX_OK;
    });
}

int32_t CQLXDLL::startPreview(QLXLoopHandle handle)
{
    return guarded(Kind::Query, [&]() -> int32_t {
        CQLXObject* o = find(handle);
        if (!o)
            return QLX_INVALID_HANDLE;
        if (o->isPreviewRunning())
            return QLX_PREVIEW_RUNNING;
        o->startPreview();
        return QLX_OK;
    });
}

int32_t CQLXDLL::stopPreview(QLXLoopHandle handle)
{
    return guarded(Kind::Plain, [&]() -> int32_t {
        CQLXObject* o = find(handle);
        if (!o)
            return QLX_INVALID_HANDLE;
        // Stopping twice is reported as an error and leaves the loop untouched.
        if (!o->isPreviewRunning())
            return QLX_PREVIEW_NOT_RUNNING;
        o->stopPreview();
        return QLX_OK;
    });
}

int32_t CQLXDLL::renderPreviewBatch(QLXLoopHandle handle, int32_t frames, QLXOutputBuffers* buffers)
{
    return guarded(Kind::Batch, [&]() -> int32_t {
        CQLXObject* o = find(handle);
        if (!o)
            return QLX_INVALID_HANDLE;
        // The right buffer may be null, which asks for a mono mix, and zero frames are accepted.
        // Comparing the pointers also catches two nulls.
        if (frames < 0 || frames > kMaxPreviewBatch || !buffers || buffers->left == buffers->right
            || !buffers->left)
            return QLX_INVALID_ARGUMENT;
        o->renderPreview(frames, buffers->left, buffers->right);
        // The rendered sum may pass full scale, so each buffer is limited to -1..1 before the
        // caller sees it.
        clipBuffer(frames, buffers->left);
        if (buffers->right)
            clipBuffer(frames, buffers->right);
        return QLX_OK;
    });
}

int32_t CQLXDLL::setPreviewTempo(QLXLoopHandle handle, int32_t tempo)
{
    return guarded(Kind::Plain, [&]() -> int32_t {
        CQLXObject* o = find(handle);
        if (!o)
            return QLX_INVALID_HANDLE;
        // Both limits are themselves allowed. A running preview does not prevent the change.
        if (tempo < kMinTempo || tempo > kMaxTempo)
            return QLX_BAD_TEMPO;
        o->setTempo(tempo);
        return QLX_OK;
    });
}

CQLXDLL* getQLXDLL()
{
    // Gives null when there is no application object or it is of another type.
    return dynamic_cast<CQLXDLL*>(NSKestrum::getApplication());
}

} // namespace qlx
