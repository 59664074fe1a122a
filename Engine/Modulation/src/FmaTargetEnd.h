// Closes the target FmaTargetBegin.h opened.
#ifdef ZORVIK_HAVE_FMA_TARGET
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#undef ZORVIK_HAVE_FMA_TARGET
#endif
