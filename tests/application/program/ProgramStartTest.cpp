// The program's own wiring started as the program starts it (headless): the
// engine it builds streams from disk through the extension beside the
// program, and a streaming-mode group keeps only the heads of its samples in
// memory.
#include "Engine/Base/DiskStreamer.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/StreamingBinding.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "application/program/ProgramWiring.h"
#include "application/shell/AppMainWindow.h"
#include "application/shell/SamplerApp.h"
#include "oslayer/ui/WindowSystem.h"
#include "resources/ProgramResources.h"
#include "support/NoJackServer.h"
#include "support/RequireTool.h"
#include "tests/Engine/Core/SampleFileEngine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Starts the whole application headless, checks the engine it ends up with, loads one long sample
// and shuts everything down again. The environment variables, window system and start-up hooks are
// set first, so that they are in place when initApplication runs. The engine is reached through
// the application's controller and compared with two shared objects, DiskStreamer::instance() and
// gProgramSettings. Shut-down comes before the check that the streaming thread has stopped, and
// before the window system and the folder are taken away.
TEST(ProgramStart, TheProgramsEngineStreamsFromDisk)
{
    if (!fs::exists(fs::path(ZORVIK_BINARY_DIR) / "bin" / streamingExtensionFileName()))
        ZORVIK_REQUIRE_TOOL("the streaming extension stand-in is not built beside the program");
    // The process id keeps test runs going on at the same time in separate folders. Process ids
    // are reused, so anything left under this name is removed first.
    const fs::path dir = fs::path(::testing::TempDir()) / ("program-start-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    NoJackServer noJack; // streaming needs no sound device
    ::setenv("ZORVIK_CONFIG_DIR", dir.c_str(), 1); // a fresh configuration
    ::setenv("ZORVIK_UI", "headless", 1);
    auto ws = oslayer::ui::headless::create();
    // Only a plain pointer is handed over and ws stays the owner, so the pointer is set back to
    // nullptr at the end, before ws is destroyed.
    oslayer::ui::setWindowSystem(ws.get());
    oslayer::ui::headless::reset();
    oslayer::ui::headless::setEcho(false);
    AppMainWindow::showAboutAtStart() = false;
    // Replaces the audio setup dialog with a function that does nothing.
    AppMainWindow::setupDialogRunner() = [](EngineAudioHost&, uia::UIObject*) {};

    static SamplerApp app; // the first application object is the program's
    app.moduleHandle = programResources();
    {
        // The inner block destroys the wiring before the streamer is checked for having stopped.
        ProgramWiring wiring;
        ASSERT_TRUE(initApplication(app));
        SamplerEngine* engine = static_cast<AppMainWindow*>(app.controller())->engine();
        ASSERT_NE(engine, nullptr);

        EXPECT_TRUE(engine->streamingClient()) << "the activated engine is a client of the extension";
        EXPECT_EQ(gProgramSettings.streamingUnavailable.load(), 0);
        EXPECT_EQ(gProgramSettings.enableQVT.load(), 1);
        EXPECT_TRUE(DiskStreamer::instance().started());
        EXPECT_EQ(DiskStreamer::instance().engineCount(), 1u) << "the engine joined the streaming thread";
        const StreamingEngine& streaming = engine->streamingEngine();
        EXPECT_EQ(streaming.voicesInUse.load(), ProgramSettings::streamingVoices());
        EXPECT_GT(streaming.preloadSize.load(), 0);
        // A voice's buffer has to hold at least the preloaded head.
        EXPECT_GE(streaming.voiceBufferSize.load(), streaming.preloadSize.load());

        // A minute of a sine into a streaming-mode group: a head in memory.
        const fs::path wav = dir / "long.wav";
        // 60 * 44100 = 2,646,000 frames. At two bytes a frame that is 5,292,000 bytes, so the last
        // check passes only if less than 529,200 bytes, a tenth, are in memory.
        constexpr std::int32_t kFrames = 60 * 44100;
        test::writeSineWav(wav, kFrames, 440.0);
        LocationPath path;
        path.fromText(wav.c_str(), wav.string().size(), LocationPath::kSlash);
        ASSERT_EQ(engine->newInstrument(0), 0);
        Instrument& ins = *engine->instrument(0);
        // The mode is set before the sample is added, so the group is already a streaming one when
        // the file is loaded.
        ins.group(0)->playback.playbackMode = kModeStreaming;
        ASSERT_EQ(engine->addSamplesToGroup(0, path, 0, 0, 1, nullptr), 0);
        ASSERT_NE(ins.zone(0)->sample, nullptr);
        EXPECT_TRUE(ins.zone(0)->sample->preloaded);
        const std::int64_t inMemory = ins.sampleMemorySize(false);
        EXPECT_GT(inMemory, 0);
        EXPECT_LT(inMemory * 10, std::int64_t{kFrames} * 2) << "in memory " << inMemory << " bytes";
        shutdownApplication(app);
    }
    EXPECT_FALSE(DiskStreamer::instance().started()) << "shut down with the application";
    oslayer::ui::setWindowSystem(nullptr);
    fs::remove_all(dir);
}

} // namespace
} // namespace zorvik
