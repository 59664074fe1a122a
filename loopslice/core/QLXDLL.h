#pragma once
// The library's one global object: the list of open loops behind the 14
// exports, with each export's ordered argument checks and the mapping of
// every exception to a result code (none leaves the library).
//
// A loop's handle is a 32-bit serial id XOR a fixed mask, never an address;
// a handle is valid exactly while a loop with that id is in the list.
// Threads: no lock around the list; creating and deleting loops must not run
// concurrently with any other call that takes a handle.

#include <cstdint>

#include "loopslice/core/QLXObject.h"
#include "loopslice/interface/QLXInterface.h"
#include "loopslice/kestrum/Application.h"
#include "loopslice/kestrum/LinkedList.h"

namespace qlx {

constexpr uint32_t kHandleMask = 0x5A3C96E1u;

/// Progress of QLXCreate in percent of the loop's frames; aborts exactly
/// when the caller's callback returns 1.
class CCreateCallback : public CQLX2DecompressCallback {
public:
    CCreateCallback(int32_t total, QLXProgressCallback cb, intptr_t user)
        : total_(total)
        , cb_(cb)
        , user_(user)
    {
    }
    bool reportProgress(int32_t framesDone) override;

private:
    int32_t total_;
    QLXProgressCallback cb_;
    intptr_t user_;
};

/// XOR with the mask, except that the mask itself maps to itself.
uint32_t objectFromHandle(uint32_t value);

class CQLXDLL : public NSKestrum::CDLL {
public:
    CQLXDLL(std::string modulePath, const char* versionRecord);
    ~CQLXDLL() override;

    bool open();
    void close();
    bool isOpen() const { return open_; }

    int32_t create(QLXLoopHandle* handle, const void* buffer, int32_t size, QLXProgressCallback callback,
        intptr_t userData);
    void destroyLoop(QLXLoopHandle* handle);
    int32_t getInfo(QLXLoopHandle handle, uint32_t recordSize, QLXLoopInfo* info);
    int32_t getInfoFromBuffer(int32_t size, const void* buffer, uint32_t recordSize, QLXLoopInfo* info);
    int32_t getCreatorInfo(QLXLoopHandle handle, uint32_t recordSize, QLXCreatorStrings* strings);
    int32_t getSliceInfo(QLXLoopHandle handle, int32_t index, uint32_t recordSize, QLXSliceRecord* slice);
    int32_t setOutputSampleRate(QLXLoopHandle handle, int32_t rate);
    int32_t renderSlice(QLXLoopHandle handle, int32_t index, int32_t capacity, QLXOutputBuffers* buffers);
    int32_t startPreview(QLXLoopHandle handle);
    int32_t stopPreview(QLXLoopHandle handle);
    int32_t renderPreviewBatch(QLXLoopHandle handle, int32_t frames, QLXOutputBuffers* buffers);
    int32_t setPreviewTempo(QLXLoopHandle handle, int32_t tempo);

    bool isValidHandle(QLXLoopHandle handle) const;
    std::size_t loopCount() const { return loops_.size(); }

private:
    CQLXObject* find(QLXLoopHandle handle) const;
    uint32_t newId() const;
    bool open_ = false;
    NSKestrum::CLinkedList<CQLXObject*> loops_;
    mutable uint32_t lastId_ = 0;
};

/// The registered global object, or null.
CQLXDLL* getQLXDLL();

} // namespace qlx
