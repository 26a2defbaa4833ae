// The service manager's notification protocol: one datagram per message.
#include "service_notify.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int notify_service_manager(const char *state)
{
    const char *name = getenv("NOTIFY_SOCKET");
    if (!name)
        return 0;

    // An abstract name is marked by a leading zero byte, which the
    // environment cannot carry: "@" stands for it. The name is all of the
    // address, so its length counts exactly the name's bytes; trailing zero
    // bytes would make it another name. A path keeps room for its terminator.
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const bool abstract = name[0] == '@';
    const size_t length = strlen(name);
    if (length + (abstract ? 0 : 1) > sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path, name, length);
    if (abstract)
        address.sun_path[0] = '\0';
    const socklen_t address_length =
        (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length + (abstract ? 0 : 1));

    // Close-on-exec: the cycle's tools, started from another thread at any
    // moment, must not inherit it.
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    ssize_t sent = sendto(sock, state, strlen(state), MSG_NOSIGNAL,
                          (const struct sockaddr *)&address, address_length);
    int send_errno = errno;
    close(sock);
    errno = send_errno;
    return sent < 0 ? -1 : 0;
}
