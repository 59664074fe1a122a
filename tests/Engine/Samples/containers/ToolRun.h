// Runs a command line of an independent tool and returns what it printed
// (standard output and error), with its exit status.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace zorvik::test {

inline std::string runTool(const std::string& command, int& status)
{
    std::string out;
    status = -1;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    const int s = pclose(p);
    status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

} // namespace zorvik::test
