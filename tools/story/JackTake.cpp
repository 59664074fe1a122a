// Records JACK ports in freewheel mode into a 32-bit float WAV file: every
// cycle of the take runs to completion, so a story's recording is the same
// on a loaded machine as on an idle one.
//
//   zorvik_jack_take <take.wav> <seconds> <port> [<port> ...]
//
// The server is the one JACK_DEFAULT_SERVER names; it is back on its clock
// when the tool ends. Exit code 0 when the take is complete and written.
#include "support/JackRecorder.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fputs("usage: zorvik_jack_take <take.wav> <seconds> <port> [<port> ...]\n", stderr);
        return 2;
    }
    const double seconds = std::strtod(argv[2], nullptr);
    if (!(seconds > 0.0 && seconds <= 600.0)) {
        std::fputs("zorvik_jack_take: seconds must lie in (0, 600]\n", stderr);
        return 2;
    }
    jack_client_t* probe = jack_client_open("zorvik-take-probe", JackNoStartServer, nullptr);
    if (!probe) {
        std::fputs("zorvik_jack_take: no JACK server runs\n", stderr);
        return 1;
    }
    const double rate = jack_get_sample_rate(probe);
    jack_client_close(probe);
    const int channels = argc - 3;
    jacktake::JackRecorder recorder("zorvik-take", channels, static_cast<std::size_t>(seconds * rate + 0.5));
    if (!recorder.ok()) {
        std::fputs("zorvik_jack_take: the recorder could not be opened\n", stderr);
        return 1;
    }
    for (int i = 0; i < channels; ++i) {
        if (jack_connect(recorder.client(), argv[3 + i], recorder.port(i).c_str()) != 0) {
            std::fprintf(stderr, "zorvik_jack_take: cannot connect %s\n", argv[3 + i]);
            return 1;
        }
    }
    if (!recorder.take()) {
        std::fputs(
            "zorvik_jack_take: the take did not fill (freewheel refused or the server stalled)\n", stderr);
        return 1;
    }
    if (!recorder.writeWav(argv[1])) {
        std::fprintf(stderr, "zorvik_jack_take: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%zu frames of %d channel(s) at %.0f Hz\n", recorder.kept(), channels, rate);
    return 0;
}
