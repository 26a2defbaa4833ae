// Preloaded into panel-statusd: the second thread that the daemon starts
// cannot be created (EAGAIN, as when the system has no more threads to
// give), the first one starts as usual, and the daemon itself runs
// unmodified.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

// The tools that the daemon starts create their threads as usual.
__attribute__((constructor)) static void keep_to_the_daemon()
{
    unsetenv("LD_PRELOAD");
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*start)(void *), void *arg) noexcept
{
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Create create = (Create)dlsym(RTLD_NEXT, "pthread_create");
    static int calls = 0;
    if (++calls == 2)
        return EAGAIN;
    return create(thread, attr, start, arg);
}
