// Hands the sample-file loader (Engine/Samples) the readers of samples inside
// containers and loop files. Some of them live above the loader (SoundFont
// banks, loop files through the QLX library), so the loader reaches all of
// them through its reader hooks. The program installs them once at start-up,
// before any sample is loaded; tests that load such samples do the same.
#pragma once

namespace zorvik {

/// Installs the SoundFont, container, Giga and loop-file readers and the
/// slice analysis cache reset into loadSampleFile. Main thread; idempotent.
void installSampleReaders();

} // namespace zorvik
