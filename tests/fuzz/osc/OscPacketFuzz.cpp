// Received OSC datagrams: the packet walk, every argument read, the manager's
// own handler, the network MIDI decoder and the scheduler.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dsp/osc/OscPortManager.h"

namespace {

// Takes the arguments from r one at a time, trying each as a number and then as a string, and
// stops at the first that is neither. r is taken by reference, so the caller's reader moves
// forward too.
void readAll(TOSCPacketReader& r)
{
    for (int guard = 0; r.argumentsLeft() > 0 && guard < 4096; ++guard) {
        double number;
        const char* text;
        size_t length;
        TOSCPacketReader copy = r;
        if (r.tryReadNumber(number) || r.tryReadString(text, length))
            continue;
        try {
            // The copy was made before the two tries, so the throwing read meets the very argument
            // both of them refused. Only TParseError is caught; another exception would end the
            // run.
            copy.readNumber();
        } catch (const OSC::TParseError&) {
        }
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TOSCPortManager* manager = [] {
        auto* m = new TOSCPortManager;
        m->setState(TOSCPortManager::kStateFollower);
        return m;
    }();
    if (size > TOSCMessagePool::kDatagramSize)
        return 0;
    // A heap block of exactly the datagram's size lets a memory checker see a read even one byte
    // past the end. For an empty input one byte is asked for, since malloc(0) may return null.
    auto* bytes = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (size)
        std::memcpy(bytes, data, size);
    TOSCMessage* packet = new TOSCMessage(&std::free, bytes, int(size), TUdpAddress(0x7F000001u, 4242));

    TOSCPacketReader reader;
    for (int guard = 0; reader.nextMessage(*packet) && guard < 4096; ++guard) {
        if (!reader.hasAddress())
            continue;
        // readAll moves its reader forward, so the copies are taken first and the manager and the
        // MIDI decoder both start at the first argument.
        TOSCPacketReader forManager = reader, forMidi = reader;
        readAll(reader);
        manager->handleMessage(forManager);
        TOSCMidiEvent event;
        decodeNetworkMidi(forMidi, event);
    }
    // The same record through the scheduler, due at once or far away.
    TOSCScheduler scheduler(4);
    // This message borrows the buffer that packet holds and gets no release function, so packet
    // has to be disposed of last.
    TOSCMessage* again = new TOSCMessage(nullptr, bytes, int(size), TUdpAddress());
    scheduler.push(again, 100 * OSC::kTagOneSecond);
    TOSCMessage::dispose(scheduler.popDue(100 * OSC::kTagOneSecond));
    TOSCMessage::dispose(packet);
    return 0;
}
