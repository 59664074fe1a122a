#pragma once
// The JACK end-to-end tests' peers: JACK's example clients started as child
// processes, and a plain client of the test's own that finds and connects
// ports while the peers come up.
#include <jack/jack.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace jacktake {

/// Starts `args` (looked up on PATH) with stderr discarded and stdout into
/// `stdoutFile`, or discarded when it is empty. Returns -1 when it cannot.
inline pid_t spawnPeer(const std::vector<std::string>& args, const std::string& stdoutFile = "")
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdoutFile.empty())
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

/// Asks a peer to end (SIGTERM), and kills it when it has not within 2 s.
inline void stopPeer(pid_t pid)
{
    using namespace std::chrono_literals;
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

/// A plain JACK client of the test, used to find and connect ports.
class Patchbay {
public:
    explicit Patchbay(const char* clientName)
        : c(jack_client_open(clientName, JackNoStartServer, nullptr))
    {
    }
    ~Patchbay()
    {
        if (c)
            jack_client_close(c);
    }
    Patchbay(const Patchbay&) = delete;
    Patchbay& operator=(const Patchbay&) = delete;

    jack_client_t* client() const { return c; }

    /// The first port matching `pattern`, waiting up to 3 s for it to appear;
    /// empty when none did.
    std::string find(const std::string& pattern, const char* type, unsigned long flags)
    {
        using namespace std::chrono_literals;
        for (int tries = 0; c && tries < 300; ++tries) {
            const char** ports = jack_get_ports(c, pattern.c_str(), type, flags);
            std::string name = ports && ports[0] ? ports[0] : "";
            if (ports)
                jack_free(ports);
            if (!name.empty())
                return name;
            std::this_thread::sleep_for(10ms);
        }
        return "";
    }

    /// Connects `from` to `to`. A peer may be connecting itself at the same
    /// moment: retries until the connection exists, for up to 2 s.
    bool connect(const std::string& from, const std::string& to)
    {
        using namespace std::chrono_literals;
        if (!c || from.empty() || to.empty())
            return false;
        for (int tries = 0; tries < 200; ++tries) {
            jack_port_t* p = jack_port_by_name(c, from.c_str());
            if (p && jack_port_connected_to(p, to.c_str()))
                return true;
            const int r = jack_connect(c, from.c_str(), to.c_str());
            if (r == 0 || r == EEXIST)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    jack_client_t* c;
};

} // namespace jacktake
