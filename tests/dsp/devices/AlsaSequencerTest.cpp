// The ALSA sequencer ports of the MIDI device, against a sequencer client of
// the test. Needs /dev/snd/seq (the snd-seq kernel module); skipped without it.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "DeviceTestSupport.h"

namespace {
// Written by the listener and read by the test's waiting loop, which may be on different threads,
// hence the atomic.
std::atomic<int> gNotes{0};
int countNotes(TMidiEvent* e, int, void*, void*)
{
    // The mask drops the channel nibble, so a note-on counts on all 16 channels: 0x93 & 0xF0 is
    // 0x90.
    if (e->length <= 4 && (e->data[0] & 0xF0) == 0x90)
        ++gNotes;
    return 0;
}
} // namespace

TEST(AlsaSequencer, NotesFromAnotherClientReachTheListener)
{
    if (access("/dev/snd/seq", R_OK | W_OK) != 0)
        GTEST_SKIP() << "/dev/snd/seq is absent: the ALSA sequencer ports are not tested here";
    snd_seq_t* peer = nullptr;
    ASSERT_GE(snd_seq_open(&peer, "default", SND_SEQ_OPEN_DUPLEX, 0), 0);
    snd_seq_set_client_name(peer, "zorvik-test-peer");
    const int port = snd_seq_create_simple_port(
        peer, "peer out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, SND_SEQ_PORT_TYPE_MIDI_GENERIC);
    ASSERT_GE(port, 0);
    // The peer's port exists by now, so the manager can find it whenever it looks for ports.
    ASSERT_EQ(dspCreateDeviceManager(0x00010001, 0), 0);
    const uint32_t midi = deviceIds("MIDIDeviceList").at(0);
    dspSetMidiListener(&countNotes);
    ASSERT_EQ(dspAcquireDevice(midi, 1), 0);
    dspPrimeDevice(midi, 1);
    uint32_t size = 0, flags = 0;
    ASSERT_EQ(dspGetPropertyInfo("PortDescription", midi, &size, &flags), 0);
    std::vector<uint8_t> all(size);
    ASSERT_EQ(dspGetProperty("PortDescription", midi, all.data(), &size), 0);
    int32_t count, ours = -1;
    std::memcpy(&count, all.data(), 4);
    for (int32_t k = 0; k < count; ++k) {
        // Entries follow the 4-byte count, 76 bytes apart: port index at 0, direction at 4 (0 is
        // an input), name at 12.
        const uint8_t* e = all.data() + 4 + 76 * k;
        if (e[4] == 0 && std::string(reinterpret_cast<const char*>(e + 12)) == "peer out")
            std::memcpy(&ours, e, 4);
    }
    ASSERT_GE(ours, 0) << "the peer's port is not listed";
    PortList one(1);
    one.set(0, ours, false, true, true);
    ASSERT_EQ(dspSetProperty("PortDescription", midi, one.bytes.data(), 80), 0);
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_noteon(&ev, 0, 60, 100);
    snd_seq_ev_set_source(&ev, port);
    // Addressed to the subscribers of the source port, so the note arrives only if the device has
    // subscribed to it.
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    snd_seq_event_output_direct(peer, &ev);
    // Delivery is asynchronous; the loop gives it up to 200 * 5 ms = 1 s and ends early at the
    // first note.
    for (int i = 0; i < 200 && gNotes.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(gNotes.load(), 1);
    dspDestroyDeviceManager();
    snd_seq_close(peer);
}
