// corbenix: the Murkwell driver service of the emulated machine.
#include "driver/ServiceCommands.h"

#include <sys/resource.h>

int main(int argc, char** argv)
{
    // Key tables live in this process: never in a core file.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    return corbenix::runCommand({argv + 1, argv + argc});
}
