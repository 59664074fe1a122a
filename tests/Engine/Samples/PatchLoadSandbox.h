// A fixture for tests that load samples of a patch: a temporary folder with
// a settings folder ("config") and a patch folder ("patch"), fresh program
// settings, sample searches that know no drives, and the headless dialogs.
// Everything is undone in TearDown.
#pragma once

#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/streaming/DialogTestSupport.h"
#include "Engine/Samples/SampleLocator.h"
#include "Engine/Samples/ZoneSampleLoading.h"
#include "gp/Settings.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zorvik::test {

class PatchLoadSandbox : public HeadlessDialogs {
protected:
    void SetUp() override
    {
        HeadlessDialogs::SetUp();
        char tmpl[] = "/tmp/zorvik-patchload-XXXXXX";
        const char* made = mkdtemp(tmpl);
        ASSERT_NE(made, nullptr);
        root = made;
        std::filesystem::create_directories(root / "config");
        std::filesystem::create_directories(root / "patch");
        ::setenv("ZORVIK_CONFIG_DIR", (root / "config").c_str(), 1);
        ASSERT_TRUE(gpCreateSettings(kProductKeyName));
        ProgramSettings::resetToInitialState();
        beginPatchLoad();
        SampleSearchHooks hooks;
        hooks.driveRoots = [] { return std::vector<LocationPath>{}; };
        hooks.sampleRoot = [](const LocationPath&) { return LocationPath(); };
        setSampleSearchHooks(hooks);
    }
    void TearDown() override
    {
        setFreeMemoryProbe(nullptr);
        setSampleSearchHooks({});
        beginPatchLoad();
        ProgramSettings::resetToInitialState();
        gpDestroySettings();
        ::unsetenv("ZORVIK_CONFIG_DIR");
        std::error_code ec;
        if (!root.empty())
            std::filesystem::remove_all(root, ec);
        HeadlessDialogs::TearDown();
    }

    std::filesystem::path root;
};

} // namespace zorvik::test
