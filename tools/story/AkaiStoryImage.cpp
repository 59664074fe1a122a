// Writes a small AKAI S1000 CD-ROM image for the browser's story, through
// the tests' own medium writer: partition A with volume "SINES", holding the
// sample "A440" (one second of a 440 Hz sine at 44.1 kHz, root key 69) and
// the program "SINE" that plays it over every key; partition B is empty.
//
//   zorvik_akai_story_image <out.img>
#include "dsp/akai/AkaiImageWriter.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>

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
        p.keygroups[0].lowKey = 0;
        p.keygroups[0].highKey = 127;
        p.keygroups[0].zones[0].sample = "A440";
        b.addProgram(a, v, p);
        b.addPartition(60);
        b.build().save(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorvik_akai_story_image: %s\n", e.what());
        return 1;
    }
    return 0;
}
