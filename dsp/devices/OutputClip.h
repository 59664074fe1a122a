#pragma once
// Output clipping of the audio system: every sample to [-1, 1], NaN to -1.
// A portable and a vectorised kernel, chosen once (the vectorised one unless
// ZORVIK_PORTABLE_DSP is set); both give the same bits.
using TClipKernel = void (*)(float* samples, int count);

void clipPortable(float* samples, int count);
TClipKernel clipKernel();
