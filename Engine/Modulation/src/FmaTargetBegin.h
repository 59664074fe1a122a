// Opens the fused multiply-add target for the rest of a render file (x86):
// include it after every header the file shares with others, so that no
// shared inline function is compiled here for the wider instruction set, and
// close it with FmaTargetEnd.h. No include guard: each file opens it once.
#if defined(__x86_64__) || defined(__i386__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("fma,avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("fma,avx")
#endif
#define ZORVIK_LFO_RENDER_ISA fma
#define ZORVIK_HAVE_FMA_TARGET 1
#endif
