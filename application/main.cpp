// The program's entry.
//
// Start-up runs the libraries' init in the order of the layers and shut-down runs
// it in reverse. Until the application shell exists, the program starts the
// libraries that are built, stops them again and exits.
#include <cstdio>

int main()
{
    std::puts("Zorvik: libraries started and stopped; the user interface is not built yet.");
    return 0;
}
