// Program options against a settings store in a temporary folder: defaults of
// an empty store, the ranges stored values are brought into on load, the
// tuning and output rules, the streaming switches, texts of any length.

#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/Favourites.h"
#include "gp/Settings.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace zorvik;

namespace {

class ProgramSettingsStore : public ::testing::Test {
protected:
    // The environment variable is set before the store is opened, so that the store is made in the
    // temporary folder. gProgramSettings is global and outlives a test, hence the reset here and
    // in TearDown.
    void SetUp() override
    {
        ::setenv("ZORVIK_CONFIG_DIR", folder.native().c_str(), 1);
        ProgramSettings::resetToInitialState();
        ASSERT_TRUE(gpCreateSettings(kProductKeyName));
    }
    void TearDown() override
    {
        // The folder is a member of the fixture and is destroyed after TearDown, so it still
        // exists while the store closes.
        gpDestroySettings();
        ProgramSettings::resetToInitialState();
        ::unsetenv("ZORVIK_CONFIG_DIR");
    }
    // Starts the next run: the store is closed and opened again, the values
    // return to their initial state.
    void restart()
    {
        // Leaves the values at their initial state: a test has to call load itself to see what was
        // stored.
        gpDestroySettings();
        ProgramSettings::resetToInitialState();
        ASSERT_TRUE(gpCreateSettings(kProductKeyName));
    }
    // Reads the store and not the values in memory, so it sees what save really wrote. The read
    // reports whether the key exists; -12345 appears in the failure message if it does not.
    std::int32_t storedInt(const char* name)
    {
        std::int32_t v = -12345;
        EXPECT_TRUE(gpSettings->readInt(name, -12345, &v, SettingsScopeUser)) << name;
        return v;
    }
    std::string storedText(const char* name)
    {
        std::string v;
        EXPECT_TRUE(gpSettings->readString(name, "", &v, SettingsScopeUser)) << name;
        return v;
    }

    test::TempFolder folder;
};

// A const view for the checks. Tests that change a value go through gProgramSettings, which keeps
// writes easy to spot.
const ProgramSettingsValues& o = gProgramSettings;

} // namespace

TEST_F(ProgramSettingsStore, EmptyStoreGivesTheDefaultsAndSavesThem)
{
    ProgramSettings::load();
    EXPECT_STREQ(o.InstallDir.c_str(), "");
    EXPECT_STREQ(o.ContentDir.c_str(), "[not set]");
    EXPECT_STREQ(o.ContentFile.c_str(), "ZorvikDemo_Lib.mvs");
    EXPECT_TRUE(o.lastLoadSavePath.isEmpty());
    EXPECT_FLOAT_EQ(o.tuneFactor.load(), 1.0f);
    // Bend is held in octaves and stored in semitones: the stored default of 2 gives 2/12.
    EXPECT_FLOAT_EQ(o.pitchBendOctaves, 2.0f / 12.0f);
    EXPECT_FLOAT_EQ(o.globalVelocity, 0.5f);
    EXPECT_EQ(o.workingOutMono.load(), 0);
    EXPECT_EQ(o.workingOutStereo.load(), 8);
    EXPECT_EQ(o.automatableParameters, 15);
    EXPECT_EQ(o.numVoicesQVT.load(), 64);
    // Buffer sizes are multiples of 24576 bytes: 8 steps for the sample buffer, 16 for the voice
    // buffer.
    EXPECT_EQ(o.bufferSizeQVT.load(), 196608);
    EXPECT_EQ(o.bufferSizeVoiceQVT.load(), 393216);
    EXPECT_EQ(o.enableQVT.load(), 1);
    EXPECT_EQ(ProgramSettings::lastPathCount(), 0);
    // An empty store still yields a usable favourites tree with two folders, in this order.
    ASSERT_EQ(gFavouritesRoot.folders.count(), 2u);
    EXPECT_STREQ(gFavouritesRoot.folders.itemAt(0)->name.c_str(), "Samples");
    EXPECT_STREQ(gFavouritesRoot.folders.itemAt(1)->name.c_str(), "Instruments");

    // Every key of the tables, read back from the store after a save.
    ProgramSettings::save();
    // Names here are the keys in the store, and they can differ from the fields: numOutStereo is
    // the key behind workingOutStereo. A new default has to be changed here too.
    const struct {
        const char* name;
        std::int32_t value;
    } ints[] = {
        {"showBrowser", 1},
        {"showRack", 1},
        {"showSampleNames", 1},
        {"autoSelectGroups", 1},
        {"showCrossfades", 1},
        {"lockEditor", 0},
        {"showKeyboardMapping", 1},
        {"enableDefaultClick", 1},
        {"useLog2Zoom", 0},
        {"useLargeBrowserFont", 0},
        {"showNetworkDrivesInBrowser", 1},
        {"startWithStructureView", 0},
        {"seekRemovableMedia", 0},
        {"showSystemInfos", 1},
        {"lastViewSize", 1},
        {"width_A", 800},
        {"height_A", 600},
        {"width_B", 908},
        {"height_B", 640},
        {"width_C", 1020},
        {"height_C", 706},
        {"idxCurOptionPane", 1},
        {"widthFBColumn1", 113},
        {"widthFBColumn2", 52},
        {"widthFBColumn3", 36},
        {"widthGLColumn1", 113},
        {"widthGLColumn2", 52},
        {"widthZLColumn1", 95},
        {"widthZLColumn2", 36},
        {"widthZLColumn3", 36},
        {"widthZLColumn4", 36},
        {"widthMLColumn1", 100},
        {"widthMLColumn2", 50},
        {"widthMLColumn3", 40},
        {"widthVLColumn1", 80},
        {"widthVLColumn2", 40},
        {"widthVLColumn3", 40},
        {"widthVLColumn4", 40},
        {"widthVLColumn5", 40},
        {"widthVLColumn6", 40},
        {"Window.PositionX", 0},
        {"Window.PositionY", 0},
        {"showWAV", 1},
        {"showSD2", 1},
        {"showAIFF", 1},
        {"showQLX", 1},
        {"showSND", 0},
        {"showMVI", 1},
        {"showMVM", 1},
        {"showKIT", 1},
        {"showLM4", 0},
        {"showEXS", 1},
        {"showFXP", 1},
        {"showINS", 1},
        {"showBNK", 1},
        {"showUnknown", 0},
        {"skipBypassedModules", 1},
        {"autoSearchNonInteractive", 0},
        {"safetyChecks", 1},
        {"inflateSamplesTo32Bit", 0},
        {"autoCombineImportedSamples", 1},
        {"doubleClickOnSampleCreatesInstrument", 1},
        {"useSampleIconForAudition", 0},
        {"bypassFilterGiga", 1},
        {"ignoreDuplicateChunks", 1},
        {"autoMuteNewInstrument", 0},
        {"autoEnableFX", 1},
        {"useGroupOutput", 0},
        {"keepOldInstrumentSettings", 1},
        {"marvokSavesPatchesAsV070", 0},
        {"cloneNewGroup", 1},
        {"defaultRootKey", 60},
        {"saveDlgAbsolutePaths", 1},
        {"saveDlgMode", 1},
        {"sliceDlgCreateEnv", 1},
        {"sliceDlgSaveMIDI", 1},
        {"sliceDlgSetStartCtit", 0},
        {"sliceDlgSetIntOnly", 0},
        {"sliceDlgMappingBaseKey", 36},
        {"sliceDlgMeasureNom", 4},
        {"sliceDlgMeasureDenom", 4},
        {"localOff", 0},
        {"useStdCCs", 0},
        {"catchHostKeyboard", 0},
        {"catchHostMouseWheel", 0},
        {"activateComputerKeyboard", 1},
        {"latchMidiMode", 0},
        {"keyFollow", 1},
        {"midiClockOut", 0},
        {"midiClockIn", 0},
        {"pedalMode", 4},
        {"soloMode", 0},
        {"previewVolume", 0},
        {"cpuThrottleThreshold", 100},
        {"masterTune", 2000},
        {"pitchBendRange", 2},
        {"globalVoiceLimit", 256},
        {"globalKeyrangeMin", 0},
        {"globalKeyrangeMax", 127},
        {"globalMidiChannel", 0},
        {"globalTranspose", 0},
        {"numOutMono", 0},
        {"numOutStereo", 8},
        {"disableMemoryPaging", 1},
        {"disableOSDiskCache", 0},
        {"numVoicesQVT", 64},
        {"bufferSizeQVT", 196608},
        {"bufferSizeVoiceQVT", 393216},
        {"enableQVT", 1},
        {"activateQVTOnLoad_Marvok", 1},
        {"activateQVTOnLoad_Thudra", 0},
        {"activateQVTOnLoad_AKAI", 0},
        {"activateQVTOnLoad_Giga", 1},
        {"activateQVTOnLoad_SF2", 0},
        {"activateQVTOnLoad_LM4", 0},
        {"activateQVTOnLoad_EXS", 0},
        {"activateQVTOnLoad_Halion", 1},
    };
    for (const auto& k : ints)
        EXPECT_EQ(storedInt(k.name), k.value) << k.name;
    float velocity = 0;
    EXPECT_TRUE(gpSettings->readFloat("globalVelocity", 0.0f, &velocity, SettingsScopeUser));
    EXPECT_FLOAT_EQ(velocity, 0.5f);
    EXPECT_EQ(storedText("InstallDir"), "");
    EXPECT_EQ(storedText("ContentDir"), "[not set]");
    EXPECT_EQ(storedText("waveEditorAppPath"), "");
    std::string unused;
    // Here a false result is the expected one: the key must still be missing after save. So the
    // default name lives in the program and is not frozen into the user's store.
    EXPECT_FALSE(gpSettings->readString("ContentFile", "", &unused, SettingsScopeUser))
        << "read, never written";
}

// One row of the table below: the integers to store, then the check to run after load. The name
// becomes part of the test name, so it may hold just letters, digits and underscores.
struct ClampCase {
    const char* name;
    std::vector<std::pair<const char*, std::int32_t>> stored;
    std::function<void()> check;
};

// The test framework finds this overload through the argument's type and prints the case name
// instead of the raw bytes of the struct.
void PrintTo(const ClampCase& c, std::ostream* os)
{
    *os << c.name;
}

// Built on the store fixture, so each case starts with its own empty store and keys of one case
// cannot reach the next.
class ProgramSettingsClamp : public ProgramSettingsStore, public ::testing::WithParamInterface<ClampCase> { };

TEST_P(ProgramSettingsClamp, StoredValuesAreBroughtIntoRange)
{
    // Written straight into the store, past the setters, as a damaged or hand-edited settings file
    // would hold them.
    for (const auto& [key, value] : GetParam().stored)
        ASSERT_TRUE(gpSettings->writeInt(key, value, 0));
    // The limits are applied in load, so the check must come after it.
    ProgramSettings::load();
    GetParam().check();
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramSettingsClamp,
    ::testing::Values(ClampCase{"viewSize0", {{"lastViewSize", 0}}, [] { EXPECT_EQ(o.lastViewSize, 1); }},
        ClampCase{"viewSize4", {{"lastViewSize", 4}}, [] { EXPECT_EQ(o.lastViewSize, 1); }},
        ClampCase{"viewSize3", {{"lastViewSize", 3}}, [] { EXPECT_EQ(o.lastViewSize, 3); }},
        ClampCase{"windowSizes",
            {{"width_B", 1700}, {"height_C", 500}, {"height_A", 1200}, {"width_A", 1600}},
            [] {
                // A size out of range falls back to 800 by 600 and not to the nearest limit or to
                // its own default: width_B 1700 becomes 800 although its default is 908, and
                // height_C 500 becomes 600 although its default is 706. The values 1600 and 1200
                // are still accepted.
                EXPECT_EQ(o.width_B, 800);
                EXPECT_EQ(o.height_C, 600);
                EXPECT_EQ(o.height_A, 1200);
                EXPECT_EQ(o.width_A, 1600);
            }},
        ClampCase{"stereoOverLimit", {{"numOutStereo", 20}, {"numOutMono", 0}},
            [] {
                // The output cases fit a total of 32 channels with stereo pairs served first: 16
                // pairs use them up.
                EXPECT_EQ(o.numOutStereo, 16);
                EXPECT_EQ(o.numOutMono, 0);
                EXPECT_EQ(o.workingOutStereo.load(), 16);
            }},
        ClampCase{"monoOverLimit", {{"numOutStereo", 8}, {"numOutMono", 20}},
            [] {
                EXPECT_EQ(o.numOutStereo, 8);
                // Eight stereo pairs take 16 channels, which leaves 16 of the 20 mono outputs
                // asked for.
                EXPECT_EQ(o.numOutMono, 16);
                EXPECT_EQ(o.workingOutMono.load(), 16);
            }},
        ClampCase{"negativeOutputs", {{"numOutStereo", -3}, {"numOutMono", -40}},
            [] {
                // Negative counts become 0 before the channels are shared out, so they cannot add
                // room for the other kind.
                EXPECT_EQ(o.numOutStereo, 0);
                EXPECT_EQ(o.numOutMono, 0);
            }},
        ClampCase{"hugeStereo", {{"numOutStereo", 2147483647}, {"numOutMono", 2147483647}},
            [] {
                // Doubling the largest int would overflow, so the pairs have to be limited before
                // they are turned into channels.
                EXPECT_EQ(o.numOutStereo, 16);
                EXPECT_EQ(o.numOutMono, 0);
            }},
        ClampCase{"noVoiceBufferReplacesAllThree",
            {{"bufferSizeVoiceQVT", 0}, {"numVoicesQVT", 100}, {"bufferSizeQVT", 24576}},
            [] {
                // A voice buffer of 0 stands for settings that were not made, and all three values
                // return to their defaults. The stored 100 voices lie within the accepted 8 to 248
                // and are replaced all the same.
                EXPECT_EQ(o.numVoicesQVT.load(), 64);
                EXPECT_EQ(o.bufferSizeQVT.load(), 196608);
                EXPECT_EQ(o.bufferSizeVoiceQVT.load(), 393216);
            }},
        ClampCase{"streamingVoicesHigh", {{"bufferSizeVoiceQVT", 393216}, {"numVoicesQVT", 300}},
            [] { EXPECT_EQ(o.numVoicesQVT.load(), 248); }},
        ClampCase{"streamingVoicesLow", {{"bufferSizeVoiceQVT", 393216}, {"numVoicesQVT", -4}},
            [] { EXPECT_EQ(o.numVoicesQVT.load(), 8); }},
        ClampCase{"bufferSizesNegative", {{"bufferSizeVoiceQVT", -1}, {"bufferSizeQVT", -5}},
            [] {
                // Just 0 brings the defaults back. A negative size is out of range and is raised
                // to one step, 24576.
                EXPECT_EQ(o.bufferSizeQVT.load(), 24576);
                EXPECT_EQ(o.bufferSizeVoiceQVT.load(), 24576);
            }},
        ClampCase{"bufferSizesHuge", {{"bufferSizeVoiceQVT", 2147483647}, {"bufferSizeQVT", 2000000000}},
            [] {
                // Values close to the top of the int range must survive the rounding to steps
                // without overflow and end at the limit.
                EXPECT_EQ(o.bufferSizeQVT.load(), ProgramSettings::kMaxBufferSize);
                EXPECT_EQ(o.bufferSizeVoiceQVT.load(), ProgramSettings::kMaxBufferSize);
            }},
        // A size between steps (here 1 byte and 2 frames of 24-bit stereo
        // past two steps) is cut to whole steps, so every ring splits into
        // four quarters of whole 4-frame groups.
        ClampCase{"bufferSizesInWholeSteps",
            {{"bufferSizeVoiceQVT", 3 * 24576 + 12}, {"bufferSizeQVT", 2 * 24576 + 1}},
            [] {
                // 49153 becomes 49152 and 73740 becomes 73728: the cut goes down and not to the
                // nearest step.
                EXPECT_EQ(o.bufferSizeQVT.load(), 2 * 24576);
                EXPECT_EQ(o.bufferSizeVoiceQVT.load(), 3 * 24576);
            }},
        // The first fill of a streaming voice copies the in-memory part of the
        // sample into the voice's buffer: that buffer is never the smaller one.
        ClampCase{"voiceBufferRaisedToSampleBuffer",
            {{"bufferSizeVoiceQVT", 49152}, {"bufferSizeQVT", 393216}},
            [] {
                EXPECT_EQ(o.bufferSizeQVT.load(), 393216);
                EXPECT_EQ(o.bufferSizeVoiceQVT.load(), 393216);
            }},
        // masterTune counts tenths of a cent: 0..4000 is -200..+200 cents.
        ClampCase{"masterTuneLow", {{"masterTune", -500}},
            [] { EXPECT_FLOAT_EQ(o.tuneFactor.load(), static_cast<float>(std::pow(2.0, -1.0 / 6))); }},
        ClampCase{"masterTuneHigh", {{"masterTune", 99999}},
            [] { EXPECT_FLOAT_EQ(o.tuneFactor.load(), static_cast<float>(std::pow(2.0, 1.0 / 6))); }},
        ClampCase{"masterTuneTenth", {{"masterTune", 3200}},
            [] { EXPECT_FLOAT_EQ(o.tuneFactor.load(), static_cast<float>(std::pow(2.0, 0.1))); }},
        ClampCase{"rootKeyHigh", {{"defaultRootKey", 200}}, [] { EXPECT_EQ(o.defaultRootKey, 127); }},
        ClampCase{"rootKeyLow", {{"defaultRootKey", -3}}, [] { EXPECT_EQ(o.defaultRootKey, 0); }},
        ClampCase{"windowPositionNegative", {{"Window.PositionX", -5}, {"Window.PositionY", 40}},
            [] {
                // Each coordinate is handled by itself, so a bad X does not discard a good Y.
                EXPECT_EQ(o.windowPositionX, 0);
                EXPECT_EQ(o.windowPositionY, 40);
            }},
        ClampCase{"flagsAnyNonZeroIsOne", {{"lockEditor", 7}, {"showSystemInfos", 0}, {"keyFollow", -1}},
            [] {
                // Flags are brought to exactly 0 or 1, negative numbers included, so code may
                // compare them with 1.
                EXPECT_EQ(o.lockEditor, 1);
                EXPECT_EQ(o.showSystemInfos, 0);
                EXPECT_EQ(o.keyFollow, 1);
            }},
        ClampCase{"otherValuesAsStored", {{"pedalMode", -9}, {"cpuThrottleThreshold", 5000}},
            [] {
                // load leaves these two as they are, even far from their defaults of 4 and 100.
                // Code that uses them gets whatever was stored.
                EXPECT_EQ(o.pedalMode, -9);
                EXPECT_EQ(o.cpuThrottleThreshold, 5000);
            }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramSettingsStore, TuneAndBendAreSavedBackFromTheirFactors)
{
    // masterTune and the factor are tied by factor = 2^((stored - 2000) / 12000), so saving
    // computes 2000 + 12000 * log2(factor) and limits it to 0..4000. A factor of 2 gives 14000 and
    // is stored as 4000. A factor of 1.00005 gives about 2000.87, stored as 2001, which shows
    // rounding and not truncation.
    ProgramSettings::load();
    const struct {
        float factor;
        std::int32_t stored;
    } cases[] = {
        {1.0f, 2000}, {2.0f, 4000}, {0.5f, 0}, {4.0f, 4000}, {0.1f, 0}, {1.00005f, 2001}, {0.99995f, 1999}};
    for (const auto& c : cases) {
        // There is no load between the rounds, so save must work from the factor and not from an
        // integer remembered since load.
        gProgramSettings.tuneFactor.store(c.factor);
        ProgramSettings::save();
        EXPECT_EQ(storedInt("masterTune"), c.stored) << c.factor;
    }
    gProgramSettings.pitchBendOctaves = 1.0f;
    ProgramSettings::save();
    EXPECT_EQ(storedInt("pitchBendRange"), 12);
    // 7/12 has no exact float value. Cutting off the product with 12 could give 6, so the range
    // has to be rounded as well.
    gProgramSettings.pitchBendOctaves = 7.0f / 12.0f;
    ProgramSettings::save();
    EXPECT_EQ(storedInt("pitchBendRange"), 7);
}

TEST_F(ProgramSettingsStore, StreamingSettersAndSwitches)
{
    ProgramSettings::load();
    // The index counts steps from zero, so the size is (index + 1) * 24576: 196608 is eight steps,
    // index 7.
    EXPECT_EQ(ProgramSettings::streamingBufferSizeIndex(), 7);
    // The size setters return the index that was in force before the call. Index 3 gives 4 * 24576
    // = 98304.
    EXPECT_EQ(ProgramSettings::setStreamingBufferSize(3), 7);
    EXPECT_EQ(o.bufferSizeQVT.load(), 98304);
    EXPECT_EQ(ProgramSettings::setStreamingBufferSize(7), 3);
    EXPECT_EQ(o.bufferSizeQVT.load(), 196608);
    // 21 steps are 516096 bytes, more than the 393216 of the voice buffer, which is therefore
    // raised along with it.
    EXPECT_EQ(ProgramSettings::setStreamingBufferSize(20), 7);
    EXPECT_EQ(o.bufferSizeVoiceQVT.load(), 21 * 24576) << "the voice buffer follows a larger sample buffer";
    // The old index is 20 because the call above had raised this buffer too. The requested 3 steps
    // lie below the sample buffer, so nothing changes.
    EXPECT_EQ(ProgramSettings::setStreamingVoiceBufferSize(2), 20);
    EXPECT_EQ(o.bufferSizeVoiceQVT.load(), 21 * 24576) << "never below the sample buffer";
    // The sample buffer has to shrink first; after that the same request for the voice buffer is
    // granted.
    ProgramSettings::setStreamingBufferSize(0);
    ProgramSettings::setStreamingVoiceBufferSize(2);
    EXPECT_EQ(o.bufferSizeVoiceQVT.load(), 3 * 24576);
    EXPECT_EQ(ProgramSettings::streamingVoiceBufferSizeIndex(), 2);

    // The voice setter takes and returns a number of voices and not an index. 300 is cut to 248,
    // and 3 is raised to 8 in the next call.
    EXPECT_EQ(ProgramSettings::setStreamingVoices(300), 64);
    EXPECT_EQ(o.numVoicesQVT.load(), 248);
    EXPECT_EQ(ProgramSettings::setStreamingVoices(3), 248);
    EXPECT_EQ(o.numVoicesQVT.load(), 8);

    gProgramSettings.activateQVTOnLoad_SF2 = 1;
    gProgramSettings.inflateSamplesTo32Bit = 1;
    EXPECT_TRUE(ProgramSettings::activateStreamingOnLoad(kImportSf2));
    // Numbers outside the known import formats answer false on both sides of the range, so a
    // caller may pass an unchecked value.
    EXPECT_FALSE(ProgramSettings::activateStreamingOnLoad(8));
    EXPECT_FALSE(ProgramSettings::activateStreamingOnLoad(-1));
    // Halion and the Thudra kit still have their defaults of 1 and 0 here, so the answer follows
    // the switch of the given format.
    EXPECT_TRUE(ProgramSettings::activateStreamingOnLoad(kImportHalion));
    EXPECT_FALSE(ProgramSettings::activateStreamingOnLoad(kImportThudraKit));
    // With streaming enabled, passing true turns inflation down although its option is on. Once
    // enableQVT is 0 further below, the same call answers true.
    EXPECT_FALSE(ProgramSettings::inflateSamplesTo32Bit(true));
    EXPECT_TRUE(ProgramSettings::inflateSamplesTo32Bit(false));
    EXPECT_EQ(ProgramSettings::streamingVoices(), 8);
    EXPECT_EQ(ProgramSettings::streamingBufferSize(), 24576);

    // The main switch overrules the others: the sizes and the voice count read as 0 while it is
    // off. streamingVoiceSetting still returns 8, so the user's choice is not lost and can still
    // be shown.
    gProgramSettings.enableQVT.store(0);
    EXPECT_FALSE(ProgramSettings::activateStreamingOnLoad(kImportSf2));
    EXPECT_TRUE(ProgramSettings::inflateSamplesTo32Bit(true));
    EXPECT_EQ(ProgramSettings::streamingBufferSize(), 0);
    EXPECT_EQ(ProgramSettings::streamingVoiceBufferSize(), 0);
    EXPECT_EQ(ProgramSettings::streamingVoices(), 0);
    EXPECT_EQ(ProgramSettings::streamingVoiceSetting(), 8);
}

TEST_F(ProgramSettingsStore, StreamingUnavailableKeepsTheStoredSwitch)
{
    ASSERT_TRUE(gpSettings->writeInt("enableQVT", 1, 0));
    // Set before load, because load is where the switch is forced to 0.
    gProgramSettings.streamingUnavailable.store(1);
    ProgramSettings::load();
    EXPECT_EQ(o.enableQVT.load(), 0);
    ProgramSettings::save();
    EXPECT_EQ(storedInt("enableQVT"), 1) << "not written back while streaming is unavailable";
}

TEST_F(ProgramSettingsStore, TextsOfAnyLengthSurvive)
{
    // 311 characters, longer than a path buffer of 255 or 260 would hold.
    const std::string longDir = "D:\\" + std::string(300, 'x') + "\\library";
    ASSERT_TRUE(gpSettings->writeString("InstallDir", longDir, 0));
    ASSERT_TRUE(gpSettings->writeString("waveEditorAppPath", std::string(1000, 'w'), 0));
    ProgramSettings::load();
    EXPECT_EQ(std::string(o.InstallDir.c_str()), longDir);
    ProgramSettings::save();
    // Reopening the store proves that the text comes from the saved file and not from values still
    // in memory.
    restart();
    ProgramSettings::load();
    EXPECT_EQ(std::string(o.InstallDir.c_str()), longDir);
    EXPECT_EQ(o.waveEditorAppPath.length(), 1000u);

    LocationPath deep;
    deep.parse(String(("E:\\" + std::string(280, 'k') + "\\").c_str()), LocationPath::kBackslash);
    ProgramSettings::setContentDir(deep);
    // Three characters for the drive, 280 for the name and one closing backslash.
    EXPECT_EQ(gProgramSettings.ContentDir.length(), 284u) << "no 255-character limit";
}

TEST_F(ProgramSettingsStore, LastLoadSavePathTakesPlainTextAndSavesTheOneLineForm)
{
    // Plain text must stay readable, since load has to take a path that is not in the form save
    // writes.
    ASSERT_TRUE(gpSettings->writeString("lastLoadSavePath", "C:\\Samples\\Drums\\", 0));
    ProgramSettings::load();
    EXPECT_STREQ(o.lastLoadSavePath.toDefaultText().c_str(), "C:\\Samples\\Drums\\");
    ProgramSettings::save();
    const std::string stored = storedText("lastLoadSavePath");
    ASSERT_FALSE(stored.empty());
    // The leading @ marks the form written by save. The restart below checks that this form loads
    // back to the same path.
    EXPECT_EQ(stored[0], '@');
    restart();
    ProgramSettings::load();
    EXPECT_STREQ(o.lastLoadSavePath.toDefaultText().c_str(), "C:\\Samples\\Drums\\");
    // freeAll empties the path in memory. It comes after the save and the reload, so the stored
    // text is not touched by it.
    ProgramSettings::freeAll();
    EXPECT_TRUE(o.lastLoadSavePath.isEmpty());
}

TEST_F(ProgramSettingsStore, ContentAndDefaultFolders)
{
    ASSERT_TRUE(gpSettings->writeString("ContentDir", "E:\\Content\\Lib.mvs", 0));
    ASSERT_TRUE(gpSettings->writeString("InstallDir", "C:\\Zorvik\\", 0));
    ProgramSettings::load();
    // The stored text ends in .mvs and lacks a closing backslash, yet it is taken as a folder. The
    // file name is added from ContentFile, not taken from this text.
    EXPECT_STREQ(ProgramSettings::contentFolder().toDefaultText().c_str(), "E:\\Content\\Lib.mvs\\");
    EXPECT_STREQ(ProgramSettings::contentFileName().toDefaultText().c_str(), "ZorvikDemo_Lib.mvs");
    EXPECT_STREQ(ProgramSettings::contentFilePath().toDefaultText().c_str(),
        "E:\\Content\\Lib.mvs\\ZorvikDemo_Lib.mvs");
    EXPECT_STREQ(ProgramSettings::defaultFolder().toDefaultText().c_str(), "C:\\Zorvik\\default\\");

    LocationPath file;
    file.parse(String("F:\\New\\place.mvs"), LocationPath::kBackslash);
    // The path was parsed as a file, as it has no closing backslash. setContentDir turns it into a
    // folder, so the stored text gains one.
    ProgramSettings::setContentDir(file);
    EXPECT_STREQ(o.ContentDir.c_str(), "F:\\New\\place.mvs\\");

    // One call changes the three version values together. The first two are compared in
    // hexadecimal, the last one in decimal.
    selectPatchFormatV070();
    EXPECT_EQ(o.instrumentFormatVersion, 0x70);
    EXPECT_EQ(o.multiFormatVersion, 0x70);
    EXPECT_EQ(o.patchVersionValue, 80);
}

// On this system installation and content folders are POSIX paths; stored
// backslash texts keep working.
TEST_F(ProgramSettingsStore, StoredPosixPathsAreUnderstood)
{
    // Stored without a closing slash on purpose: the default folder must still come out as
    // /opt/zorvik/default/.
    ASSERT_TRUE(gpSettings->writeString("InstallDir", "/opt/zorvik", 0));
    ASSERT_TRUE(gpSettings->writeString("ContentDir", "/srv/content/", 0));
    ASSERT_TRUE(gpSettings->writeString("lastLoadSavePath", "/home/me/patches/", 0));
    ProgramSettings::load();
    // Filled after load, because the paths are built from the values that load has just set.
    const struct {
        LocationPath path;
        const char* native;
    } cases[] = {
        {ProgramSettings::defaultFolder(), "/opt/zorvik/default/"},
        {ProgramSettings::contentFolder(), "/srv/content/"},
        {ProgramSettings::contentFilePath(), "/srv/content/ZorvikDemo_Lib.mvs"},
        {o.lastLoadSavePath, "/home/me/patches/"},
    };
    for (const auto& c : cases) {
        std::string native;
        EXPECT_TRUE(c.path.toNativePath(native)) << c.native;
        EXPECT_EQ(native, c.native);
    }
    // A path set through the dialog is stored in the backslash style and
    // still names the same folder.
    ProgramSettings::setContentDir(ProgramSettings::contentFolder());
    // The dialog round trip must not change the folder: reading it, setting it and reading it
    // again gives the same native path.
    std::string native;
    EXPECT_TRUE(ProgramSettings::contentFolder().toNativePath(native));
    EXPECT_EQ(native, "/srv/content/");
}

namespace {

// Counts how often the settings file is replaced or written in place, seen
// from outside through the kernel's file notifications on its folder.
class FileWrites {
public:
    FileWrites(const std::string& folder, std::string name)
        : name_(std::move(name))
    {
        // Non-blocking, so that count() can empty the queue and return instead of waiting for the
        // next event. The watch is on the folder because a file replaced by a rename is a new
        // file, which a watch on the old one would miss.
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~FileWrites()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Returns the total since construction and not the number since the last call, so checks after
    // later runs include the earlier writes.
    int count()
    {
        // Aligned because event headers are read in place from the buffer.
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // Nothing left to read ends the loop; on a non-blocking descriptor an empty queue is
            // reported as an error, not as a wait.
            if (n <= 0)
                return count_;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events without a name have len 0. Comparing names keeps a temporary file in the
                // same folder out of the count.
                if (e->len > 0 && name_ == e->name)
                    ++count_;
                // Events vary in length: the name field follows the header and its len already
                // includes the padding.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

private:
    int fd_ = -1;
    int count_ = 0;
    std::string name_;
};

// What the program does from start to stop with its settings.
void startAndStop(const std::function<void()>& whileRunning = {})
{
    ASSERT_TRUE(gpCreateSettings(kProductKeyName));
    ProgramSettings::load();
    // Runs after load, which would otherwise overwrite the changes, and before save. An empty
    // function must not be called, as it would throw.
    if (whileRunning)
        whileRunning();
    // Saving needs the store open and the values still present, so it comes before freeAll, which
    // empties some of them, and before the store is closed.
    ProgramSettings::save();
    ProgramSettings::freeAll();
    gpDestroySettings();
    ProgramSettings::resetToInitialState();
}

TEST(ProgramSettingsRun, AStartAndStopWritesTheFileOnce)
{
    test::TempFolder folder;
    ::setenv("ZORVIK_CONFIG_DIR", folder.native().c_str(), 1);
    ProgramSettings::resetToInitialState();
    startAndStop(); // the first run makes the file and its keys

    // Watching starts after the first run, which made the folder and the file, so the writes of
    // that run are not counted.
    FileWrites writes(folder.native("user"), std::string(kProductKeyName) + ".json");
    ASSERT_TRUE(writes.ok());
    startAndStop([] {
        LocationPath path;
        ProgramSettings::parseStoredLocation("/samples/a.wav", path);
        // Adding a path and changing an output count are two separate changes, yet the check below
        // allows a single write for the whole run.
        ProgramSettings::addLastPath(path);
        gProgramSettings.numOutStereo = 4;
    });
    EXPECT_EQ(writes.count(), 1); // the changes of a run: one save
    startAndStop();
    EXPECT_LE(writes.count(), 2); // nothing changed: at most one more
    // The limit stays at 2 although a third watched run follows: of the two runs without changes,
    // at most one may write.
    startAndStop();
    EXPECT_LE(writes.count(), 2);

    // Opens the store once more to show that the single write held both changes and that the idle
    // runs did not lose them.
    ASSERT_TRUE(gpCreateSettings(kProductKeyName));
    ProgramSettings::load();
    EXPECT_EQ(gProgramSettings.numOutStereo, 4);
    EXPECT_EQ(ProgramSettings::lastPathCount(), 1);
    ProgramSettings::freeAll();
    gpDestroySettings();
    ProgramSettings::resetToInitialState();
    ::unsetenv("ZORVIK_CONFIG_DIR");
}

} // namespace
