// notify_sink: stands in for the service manager's notification socket.
//
//   notify_sink SOCKET LOG
//
// Binds a unix datagram socket at SOCKET, a file system path (which must not
// exist) or, when it begins with "@", the rest of it as a name in the
// abstract namespace, exactly as long as it is; then creates LOG (a caller
// waits for LOG to appear) and appends one line per datagram to it: the
// sender's process id as the kernel reports it, a blank, and the message, a
// newline inside it written as "\n". Runs until SIGINT or SIGTERM, then
// removes a path SOCKET and exits 0. Exit status 1, with one sentence on
// standard error, when it cannot start.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static volatile sig_atomic_t stop_requested = 0;

static void on_stop(int)
{
    stop_requested = 1;
}

// The process id in the datagram's credentials, or -1 when there are none.
static pid_t sender_pid(struct msghdr *msg)
{
    for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            struct ucred cred;
            memcpy(&cred, CMSG_DATA(c), sizeof cred);
            return cred.pid;
        }
    }
    return -1;
}

// Writes "PID MESSAGE\n" to fd as one write, so a reader never sees half a line.
static int log_message(int fd, pid_t pid, const char *text, size_t len)
{
    char line[8192];
    int used = snprintf(line, sizeof line, "%d ", (int)pid);
    for (size_t i = 0; i < len && (size_t)used + 3 < sizeof line; i++) {
        if (text[i] == '\n') {
            line[used++] = '\\';
            line[used++] = 'n';
        } else {
            line[used++] = text[i];
        }
    }
    line[used++] = '\n';
    return write(fd, line, (size_t)used) == (ssize_t)used ? 0 : -1;
}

// Logs one waiting datagram: 1 when there was one, 0 when none waits, -1
// (reported) on a failure.
static int receive_one(int sock, int log)
{
    char text[4096];
    union {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(struct ucred))];
    } control;
    struct iovec iov = {text, sizeof text};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        fprintf(stderr, "notify_sink: recvmsg failed: %s.\n", strerror(errno));
        return -1;
    }
    if (log_message(log, sender_pid(&msg), text, (size_t)n) != 0) {
        fprintf(stderr, "notify_sink: cannot write the log: %s.\n", strerror(errno));
        return -1;
    }
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: notify_sink SOCKET LOG\n");
        return 2;
    }
    const char *name = argv[1];
    const bool abstract = name[0] == '@';
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // An abstract name is as long as its address says: one bound with
    // trailing zero bytes would be another name, which a sender that counts
    // the name's bytes alone could not reach.
    size_t length = strlen(name);
    if (length >= sizeof addr.sun_path) {
        fprintf(stderr, "notify_sink: the socket name %s is too long.\n", name);
        return 1;
    }
    memcpy(addr.sun_path, name, length);
    socklen_t addr_len = sizeof addr;
    if (abstract) {
        addr.sun_path[0] = '\0';
        addr_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length);
    }

    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (sock < 0 || setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(sock, (struct sockaddr *)&addr, addr_len) != 0) {
        fprintf(stderr, "notify_sink: cannot bind a datagram socket at %s: %s.\n", name,
                strerror(errno));
        return 1;
    }
    int log = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        fprintf(stderr, "notify_sink: cannot open %s: %s.\n", argv[2], strerror(errno));
        return 1;
    }

    // The stop signals are let in only while ppoll waits, so that one that
    // comes between the check and the wait cannot be missed.
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);

    int status = 0;
    while (!stop_requested && status == 0) {
        struct pollfd wait_for = {sock, POLLIN, 0};
        if (ppoll(&wait_for, 1, NULL, &waiting) < 0 && errno != EINTR) {
            fprintf(stderr, "notify_sink: ppoll failed: %s.\n", strerror(errno));
            status = 1;
        }
        // Everything that waits, also after a stop signal.
        int got;
        while ((got = receive_one(sock, log)) == 1)
            continue;
        if (got < 0)
            status = 1;
    }
    if (!abstract)
        unlink(name);
    return status;
}
