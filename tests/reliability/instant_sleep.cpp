// Preloaded into panel-statusd for the long run: the daemon's pauses (the
// 3 s between cycles, the 10 ms and 100 ms ones between frames) return at
// once, so that the cycles follow one another as fast as the tools allow,
// while the daemon itself runs unmodified.
#include <stdlib.h>
#include <unistd.h>

// The tools that the daemon starts keep their own sleeps.
__attribute__((constructor)) static void keep_to_the_daemon()
{
    unsetenv("LD_PRELOAD");
}

extern "C" unsigned int sleep(unsigned int)
{
    return 0;
}

extern "C" int usleep(useconds_t)
{
    return 0;
}
