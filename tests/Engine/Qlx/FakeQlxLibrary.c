/* A stand-in for the QLX library, built in several variants (version,
   Open's answer, one export left out) to drive the program's binding. */
#include <stdint.h>

/* Default visibility keeps these functions in the shared object's export table even when the build
   hides symbols, so a lookup by name finds them. */
#define FAKE_API __attribute__((visibility("default")))

#ifndef FAKE_OPEN_RESULT
/* A variant replaces this on the compiler's command line; the default 1 is Open's answer for
   success. */
#define FAKE_OPEN_RESULT 1
#endif

FAKE_API uint8_t Open(void)
{
    return FAKE_OPEN_RESULT;
}
FAKE_API void Close(void) { }
FAKE_API int32_t QLXCreate(uint32_t* h, const void* b, int32_t s, void* cb, intptr_t u)
{
    (void)b;
    (void)s;
    (void)cb;
    (void)u;
    /* The fixed handle 42 lets a test see that the caller's variable was filled in, and QLXDelete
       sets it back to 0. */
    if (h)
        *h = 42;
    return 1;
}
FAKE_API void QLXDelete(uint32_t* h)
{
    if (h)
        *h = 0;
}
FAKE_API int32_t QLXGetInfo(uint32_t h, uint32_t s, void* i)
{
    (void)h;
    (void)s;
    (void)i;
    /* No other function here returns 77, so a caller that sees it knows the code came through the
       binding unchanged. */
    return 77;
}
FAKE_API int32_t QLXGetInfoFromBuffer(int32_t s, const void* b, uint32_t r, void* i)
{
    (void)s;
    (void)b;
    (void)r;
    (void)i;
    return 1;
}
FAKE_API int32_t QLXGetCreatorInfo(uint32_t h, uint32_t s, void* c)
{
    (void)h;
    (void)s;
    (void)c;
    return 3;
}
FAKE_API int32_t QLXGetSliceInfo(uint32_t h, int32_t i, uint32_t s, void* r)
{
    (void)h;
    (void)i;
    (void)s;
    (void)r;
    return 1;
}
FAKE_API int32_t QLXSetOutputSampleRate(uint32_t h, int32_t r)
{
    (void)h;
    (void)r;
    return 1;
}
FAKE_API int32_t QLXRenderSlice(uint32_t h, int32_t i, int32_t c, void* b)
{
    (void)h;
    (void)i;
    (void)c;
    (void)b;
    return 1;
}
FAKE_API int32_t QLXStartPreview(uint32_t h)
{
    (void)h;
    return 1;
}
FAKE_API int32_t QLXStopPreview(uint32_t h)
{
    (void)h;
    return 1;
}
FAKE_API int32_t QLXRenderPreviewBatch(uint32_t h, int32_t n, void* b)
{
    (void)h;
    (void)n;
    (void)b;
    return 1;
}
#ifndef FAKE_OMIT_TEMPO
/* Defining FAKE_OMIT_TEMPO drops this one export and leaves the rest of the library intact. */
FAKE_API int32_t QLXSetPreviewTempo(uint32_t h, int32_t t)
{
    (void)h;
    (void)t;
    return 1;
}
#endif
