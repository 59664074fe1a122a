#pragma once
// Output clipping of the audio system: every sample to [-1, 1], NaN to -1.
// A portable and a vectorised kernel; the vectorised one is chosen once from
// the processor features the program allows (gp/CpuDispatch.h). Both give the
// same bits.
using TClipKernel = void (*)(float* samples, int count);

void clipPortable(float* samples, int count);
/// The vectorised kernel, or the portable one where the build has none.
void clipVectorised(float* samples, int count);
/// The kernel the audio system uses.
TClipKernel clipKernel();
/// Test override for this table alone: false forces the portable kernel,
/// true restores the choice made from the processor features.
void setOutputClipVectorised(bool on);
