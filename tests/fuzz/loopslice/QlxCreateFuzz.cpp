#include <cstdint>
#include <vector>

#include "loopslice/core/QLXDLL.h"

// A loop file is outside input from end to end: open it as QLXCreate does,
// then exercise what a caller would do with the loop (information, slices,
// a short preview), and delete it. Run with -rss_limit_mb so that an
// allocation sized by a bad field shows up.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static qlx::CQLXDLL dll("fuzz", "ZVERSION FileVersion=1.2.0.0;ProductName=QLX Shared Library");
    QLXLoopHandle h = 0;
    if (dll.create(&h, data, int32_t(size), nullptr, 0) != QLX_OK)
        return 0;
    QLXLoopInfo info{};
    dll.getInfo(h, sizeof info, &info);
    QLXCreatorStrings creator;
    dll.getCreatorInfo(h, sizeof creator, &creator);
    for (int32_t i = 0; i < info.sliceCount && i < 4; ++i) {
        QLXSliceRecord r{};
        if (dll.getSliceInfo(h, i, sizeof r, &r) != QLX_OK || r.sampleLength > (1 << 20))
            continue;
        std::vector<float> l(size_t(r.sampleLength) + 1), rr(size_t(r.sampleLength) + 1);
        QLXOutputBuffers out{l.data(), info.channels == 2 ? rr.data() : nullptr};
        dll.renderSlice(h, i, r.sampleLength, &out);
    }
    float l[256], r[256];
    QLXOutputBuffers out{l, r};
    dll.startPreview(h);
    dll.renderPreviewBatch(h, 256, &out);
    dll.stopPreview(h);
    dll.destroyLoop(&h);
    return 0;
}
