// Writes a small AKAI S1000 CD-ROM image for the browser's story, through
// the tests' own medium writer: partition A with volume "SINES", holding the
// sample "A440" (one second of a 440 Hz sine at 44.1 kHz, root key 69) and
// the program "SINE" that plays it over every key and velocity with its
// filter open and full sustain; partition B is empty.
//
//   zorvik_akai_story_image <out.img>
#include "dsp/akai/AkaiImageWriter.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: zorvik_akai_story_image <out.img>\n", stderr);
        return 2;
    }
    try {
        akaitest::AkaiMediumBuilder b;
        const int a = b.addPartition(120);
        const int v = b.addVolume(a, "SINES");
        akaitest::SampleSpec s;
        s.name = "A440";
        s.key = 69;
        constexpr double kPi = 3.14159265358979323846;
        for (int i = 0; i < 44100; ++i)
            s.frames.push_back(
                static_cast<std::int16_t>(std::lround(16000.0 * std::sin(2.0 * kPi * 440.0 * i / 44100.0))));
        b.addSample(a, v, s);
        akaitest::ProgramSpec p;
        p.name = "SINE";
        p.keygroups.resize(1);
        akaitest::KeygroupSpec& k = p.keygroups[0];
        k.lowKey = 0;
        k.highKey = 127;
        k.zones[0].sample = "A440";
        k.zones[0].bytes[1] = 127; // velocities 0 to 127
        std::vector<std::uint8_t> program = akaitest::programFileBytes(p);
        // Plain program parameters (no tune, no velocity to volume, the
        // first output) instead of the writer's counting pattern; byte 42
        // keeps the keygroup count.
        for (std::size_t i = 15; i < 72; ++i)
            if (i != 42)
                program[i] = 0;
        // The keygroup record follows the 150-byte header: filter open (99),
        // amplifier envelope attack 0, decay 0, sustain 99, release 10.
        std::uint8_t* keygroup = program.data() + 150;
        keygroup[7] = 99;
        keygroup[14] = 99;
        keygroup[15] = 10;
        b.addOtherFile(a, v, p.name, 'p', program);
        b.addPartition(60);
        b.build().save(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorvik_akai_story_image: %s\n", e.what());
        return 1;
    }
    return 0;
}
