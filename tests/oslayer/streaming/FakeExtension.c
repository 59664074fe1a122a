/* A stand-in streaming extension for the binding tests: the six functions,
 * answering constants, one of them left out on request. */
#include <stdint.h>

__attribute__((visibility("default"))) int32_t Initialize(void)
{
    return 7;
}
__attribute__((visibility("default"))) void Terminate(int32_t client)
{
    (void)client;
}
__attribute__((visibility("default"))) void SetBufferSize(int32_t c, int32_t b, int32_t l)
{
    (void)c;
    (void)b;
    (void)l;
}
__attribute__((visibility("default"))) int32_t LoadSegment(
    int32_t c, int32_t f, int64_t p, int32_t n, int32_t s)
{
    (void)c;
    (void)f;
    (void)p;
    (void)s;
    return n;
}
#ifndef FAKE_OMIT_GETSEGMENT
__attribute__((visibility("default"))) void GetSegment(int32_t c, int32_t e, int32_t b, void* c1, void* c2,
    int32_t f, int32_t n, int64_t p, int32_t i, int32_t r1, int32_t r2)
{
    (void)c;
    (void)e;
    (void)b;
    (void)c1;
    (void)c2;
    (void)f;
    (void)n;
    (void)p;
    (void)i;
    (void)r1;
    (void)r2;
}
#endif
__attribute__((visibility("default"))) int32_t GetNumClients(void)
{
    return FAKE_CLIENTS;
}
