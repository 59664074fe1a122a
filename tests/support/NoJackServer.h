#pragma once
// Points JACK clients at a server name nobody runs for the object's lifetime,
// so that a test sees the machine of a user without JACK even where the test
// run started a server. Tests that open the whole program without needing its
// sound use it too: a client that registers and drops ports on the run's
// shared server while other tests rewire that server's graph can crash inside
// libjack (its client walks its own port list on the notification thread while
// the caller's thread changes it).
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace zorvik {

class NoJackServer {
public:
    NoJackServer()
    {
        if (const char* v = std::getenv("JACK_DEFAULT_SERVER"))
            saved_ = v, had_ = true;
        ::setenv("JACK_DEFAULT_SERVER", ("zorvik-none-" + std::to_string(::getpid())).c_str(), 1);
    }
    ~NoJackServer()
    {
        if (had_)
            ::setenv("JACK_DEFAULT_SERVER", saved_.c_str(), 1);
        else
            ::unsetenv("JACK_DEFAULT_SERVER");
    }
    NoJackServer(const NoJackServer&) = delete;
    NoJackServer& operator=(const NoJackServer&) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

} // namespace zorvik
