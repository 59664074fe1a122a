#pragma once
// The exported interface of the QLX Shared Library: the records, callback and
// result codes that cross the boundary, and the 14 functions, declared from
// the one list in QLXExportList.h. Every record and buffer belongs to the
// caller; no exception leaves the library.
//
// 64-bit note: QLXLoopHandle stays a 32-bit id (never an address). The two
// pointers of QLXOutputBuffers and the callback's user data are
// pointer-sized, so QLXOutputBuffers is 16 bytes on a 64-bit build.

#include <stdint.h>

#include "loopslice/interface/QLXExportList.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t QLXLoopHandle;

typedef struct QLXLoopInfo {
    int32_t channels;
    int32_t sampleRate;
    int32_t sliceCount;
    int32_t tempo; /* thousandths of BPM */
    int32_t originalTempo; /* thousandths of BPM */
    int32_t ppqLength; /* pulses of 15360 per quarter note */
    int32_t timeSignatureNumerator;
    int32_t timeSignatureDenominator;
} QLXLoopInfo;

typedef struct QLXSliceRecord {
    int32_t ppqPosition;
    int32_t sampleLength;
} QLXSliceRecord;

typedef struct QLXCreatorStrings {
    char strings[5][256];
} QLXCreatorStrings;

typedef struct QLXOutputBuffers {
    float* left;
    float* right;
} QLXOutputBuffers;

/* Returns 1 to abort, anything else to continue. */
typedef int32_t (*QLXProgressCallback)(int32_t percent, intptr_t userData);

enum QLXResultCode {
    QLX_OK = 1,
    QLX_ABORTED = 2,
    QLX_NO_CREATOR_INFO = 3,
    QLX_OUT_OF_MEMORY = 105,
    QLX_BAD_FILE = 106,
    QLX_VERSION_NOT_SUPPORTED = 107,
    QLX_ZERO_LOOP_LENGTH = 108,
    QLX_INVALID_HANDLE = 202,
    QLX_RECORD_TOO_SMALL = 203,
    QLX_INVALID_ARGUMENT = 204,
    QLX_BAD_SLICE_INDEX = 205,
    QLX_BAD_SAMPLE_RATE = 206,
    QLX_BUFFER_TOO_SMALL = 207,
    QLX_PREVIEW_RUNNING = 208,
    QLX_PREVIEW_NOT_RUNNING = 209,
    QLX_BAD_TEMPO = 210,
    QLX_FAILED = 666
};

#if defined(QLX_BUILDING_LIBRARY)
#define QLX_API __attribute__((visibility("default")))
#else
#define QLX_API
#endif

#define QLX_DECLARE_EXPORT(result, name, parameters, member) QLX_API result name parameters;
QLX_EXPORT_LIST(QLX_DECLARE_EXPORT)
#undef QLX_DECLARE_EXPORT

#ifdef __cplusplus
}
#endif
