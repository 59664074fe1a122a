#include "oslayer/ModuleVersion.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

// The version record comes from files we did not write: a planted library is
// read before anything of it is loaded. Feed both the text parser and the ELF
// walk.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    oslayer::parseModuleVersionRecord(reinterpret_cast<const char*>(data), size);

    char path[] = "/tmp/zorvik-fuzz-elf-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        unlink(path);
        return 0;
    }
    close(fd);
    oslayer::readModuleVersion(path);
    unlink(path);
    return 0;
}
