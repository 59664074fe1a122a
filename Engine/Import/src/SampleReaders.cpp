/*
 * Connects the sample loading code to the readers for the separate file formats by filling a table
 * of hooks and handing it over in one call. Readers whose signature fits are entered directly, the
 * others through small lambdas.
 */
#include "Engine/Import/SampleReaders.h"

#include "Engine/Import/QlxSampleReader.h"
#include "Engine/Import/Sf2SampleReader.h"
#include "Engine/Samples/ContainerSampleReader.h"
#include "Engine/Samples/GigaSampleReader.h"
#include "Engine/Samples/SampleAnalysis.h"
#include "Engine/Samples/SampleFiles.h"

namespace zorvik {

void installSampleReaders()
{
    SampleReaderHooks hooks;
    hooks.readSf2Sample = &readSf2Sample;
    hooks.readContainerSample = &readContainerSample;
    // The product's own feature flags decide whether Giga samples are read.
    hooks.readGigaSample = [](SampleData& sample, const LocationPath& path, bool loadData) {
        return readGigaSample(sample, path, loadData);
    };
    hooks.readQlxFile = [](SampleData& sample, const LocationPath& path, bool loadData) {
        // The hook carries no fourth argument, so a constant 0 fills it.
        return readQlxFile(sample, path, loadData, 0);
    };
    hooks.discardSliceCurve = [] { EnergyCurve::instance().clear(); };
    setSampleReaderHooks(hooks);
}

} // namespace zorvik
