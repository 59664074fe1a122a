// The preview's hand-off between threads: an audio thread renders preview
// batches while a control thread starts, stops and re-tempos the same loop.
// Run under ThreadSanitizer (ZORVIK_TSAN) this shows the absence of races.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "loopslice/LoopFixtures.h"
#include "loopslice/core/QLXDLL.h"

// An audio thread renders 100000 batches of 64 frames while the test's own thread changes tempo
// and restarts the preview until done is set. The audio thread only bumps atomic counters, which
// are asserted after the join.
TEST(PreviewThreads, RenderWhileControlStartsStopsAndRetempos)
{
    qlx::CQLXDLL dll("QLX Shared Library.so", "ZVERSION FileVersion=1.2.0.0;ProductName=QLX Shared Library");
    const fixtures::Bytes file = fixtures::writeQlx2(fixtures::makeLoop(2, 44100, 5512));
    QLXLoopHandle h = 0;
    ASSERT_EQ(dll.create(&h, file.data(), int32_t(file.size()), nullptr, 0), QLX_OK);
    ASSERT_EQ(dll.startPreview(h), QLX_OK);

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> audible{0};
    std::thread audio([&] {
        float l[64], r[64];
        QLXOutputBuffers out{l, r};
        for (int i = 0; i < 100000; ++i) {
            if (dll.renderPreviewBatch(h, 64, &out) != QLX_OK)
                failures.fetch_add(1);
            bool any = false;
            for (int k = 0; k < 64; ++k) {
                // Written as a negated <= so that a NaN sample, for which each comparison is
                // false, also counts as a failure.
                if (!(std::fabs(l[k]) <= 1.0f) || !(std::fabs(r[k]) <= 1.0f))
                    failures.fetch_add(1);
                any = any || l[k] != 0.0f;
            }
            if (any)
                audible.fetch_add(1);
        }
        done.store(true);
    });
    int rounds = 0;
    while (!done.load()) {
        // Tempos sweep from 60000 to 305000 in steps of 5000, then start over.
        EXPECT_EQ(dll.setPreviewTempo(h, 60000 + (rounds % 50) * 5000), QLX_OK);
        // Stop and start happen in the same round, so the loop always exits with the preview
        // started and the last stopPreview has something to stop.
        if (rounds % 20 == 19) {
            EXPECT_EQ(dll.stopPreview(h), QLX_OK);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            EXPECT_EQ(dll.startPreview(h), QLX_OK);
        }
        ++rounds;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // The join must precede destroyLoop, since the audio thread renders through h until its last
    // batch.
    audio.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(rounds, 0);
    EXPECT_GT(audible.load(), 1000);
    EXPECT_EQ(dll.stopPreview(h), QLX_OK);
    dll.destroyLoop(&h);
    EXPECT_EQ(h, 0u);
}
