// Clock datagrams: the "#time" parser, the master's answer and the follower's
// correction fed with whatever tags arrive.
#include <cstdint>
#include <cstring>

#include "dsp/osc/OscTimeSync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TOSCTimeSync* master = [] {
        auto* s = new TOSCTimeSync;
        s->becomeMaster(); // no socket: answers fail to send, which must be harmless
        return s;
    }();
    master->answerRequest(TUdpAddress(0x7F000001u, 4242), data, int(size));

    int kind = 0;
    uint64_t a = 0, b = 0;
    if (!OSC::parseTimeDatagram(data, size, kind, a, b))
        return 0;
    TOSCTimeSync follower;
    follower.startFollowing();
    follower.pushSample(OSC::secondsFromTag(a), OSC::secondsFromTag(b), OSC::secondsFromTag(a ^ b));
    follower.step(512, 44100.0);
    follower.pushSample(OSC::secondsFromTag(b), OSC::secondsFromTag(a), follower.clock());
    follower.step(kind + 1, 44100.0);
    (void)follower.scheduleTag(OSC::secondsFromTag(a));
    (void)follower.timeTagAfter(OSC::secondsFromTag(b));
    return 0;
}
