/* The streaming extension's six exported functions.
 *
 * Direct-from-disk streaming reads sample data through this optional library,
 * loaded at run time from the program's folder (Engine/Base/StreamingBinding.h).
 * A client registers, sets the size of its segment buffer, asks for a segment
 * of an open file (read with pread at the given position, so the file's own
 * position is never moved) and then has it delivered as frames into one or two
 * channel buffers in the engine's word formats:
 *   16 bits: signed 16-bit words; 24 bits: three bytes, little-endian;
 *   32 bits: 32-bit float words (the file's words taken as IEEE floats).
 * File words are little-endian, or big-endian when the flag says so.
 *
 * Threads: every function may be called from any thread; one client is used by
 * one thread at a time (the streaming thread, or the loader for a preload).
 */
#ifndef ZORVIK_STREAMING_EXTENSION_H
#define ZORVIK_STREAMING_EXTENSION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers a client: its number (0 or above), or -1 when no more can be registered. */
typedef int32_t (*StreamingInitializeFn)(void);
/* Unregisters a client and frees its buffer. */
typedef void (*StreamingTerminateFn)(int32_t client);
/* Sets the client's segment buffer size in bytes; with pageLock set the
 * buffer is kept in physical memory where the system allows. */
typedef void (*StreamingSetBufferSizeFn)(int32_t client, int32_t bytes, int32_t pageLock);
/* Reads byteCount bytes of the open file fileHandle from filePosition into the
 * client's buffer. Answers the bytes read (a short read at the end of the file
 * counts), 0 when nothing could be read. sectorSize is the file's sector size. */
typedef int32_t (*StreamingLoadSegmentFn)(
    int32_t client, int32_t fileHandle, int64_t filePosition, int32_t byteCount, int32_t sectorSize);
/* Delivers frameCount frames of the loaded segment, starting at filePosition,
 * into channel1 (and channel2 when not null; the file's frames are then
 * interleaved pairs) from frame firstFrame of the buffers on. endInfo above 0
 * is the number of frames the file still holds: frames beyond it are zero;
 * -1 or 0 deliver every frame. Frames the segment does not hold read zero. */
typedef void (*StreamingGetSegmentFn)(int32_t client, int32_t bigEndian, int32_t bitsPerSample,
    void* channel1, void* channel2, int32_t firstFrame, int32_t frameCount, int64_t filePosition,
    int32_t endInfo, int32_t reserved1, int32_t reserved2);
/* Number of clients still registered. */
typedef int32_t (*StreamingGetNumClientsFn)(void);

#ifdef __cplusplus
}
#endif

#endif
