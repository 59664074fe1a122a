/*
 * Guards the start of the DSP library: initDsp checks version words and sets a flag, and exitDsp
 * must clear it before initDsp may run again.
 */
#include "dsp/Init_DSP.h"

#include "gp/Assert.h"
#include "gp/Init.h"

namespace {
constexpr const char* kSource = "dsp/src/Init_DSP";
bool gInitialised = false;
} // namespace

bool initDsp(uint32_t libraryVersion, uint32_t buildVersion)
{
    if (gInitialised)
        gpAssertFailed(kSource, 53);
    gpCheckVersion(kGpVersionWord, kGpBuildWord);
    if (libraryVersion != kDspVersionWord)
        gpAssertFailed(kSource, 95);
    // Together with the next check, this accepts only a buildVersion of 0x00060031.
    if ((buildVersion & 0xFFFFu) != 0x0031u)
        gpAssertFailed(kSource, 98);
    if ((buildVersion >> 16) != 0x0006u)
        gpAssertFailed(kSource, 101);
    gInitialised = true;
    return true;
}

void exitDsp()
{
    gInitialised = false;
}

bool dspIsInitialised()
{
    return gInitialised;
}
