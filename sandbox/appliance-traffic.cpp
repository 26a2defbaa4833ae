/*
 * appliance-traffic: the traffic of the appliance sandbox. It sends UDP
 * datagrams at steady, known rates and swallows what arrives on a port, so
 * that the sandbox's interfaces carry exactly the byte rates it was asked for.
 *
 *   appliance-traffic [--sink PORT] [--frame BYTES] [--flow ADDRESS:PORT:RATE]...
 *
 * A RATE is in bytes per second as the link counts them: whole Ethernet
 * frames without the frame check sequence, which is what the kernel's
 * interface counters (and so bmon) add up. Each datagram fills one frame of
 * BYTES bytes (default 250): 14 bytes of Ethernet header, 20 of IPv4, 8 of
 * UDP and the payload. The sends are paced on absolute times of the monotonic
 * clock, so a late wake-up is made good by the next send and the rate holds
 * over any whole second. The sink keeps the receiving side from answering
 * with ICMP "port unreachable", which would be traffic of its own.
 *
 * Runs until SIGINT or SIGTERM, then exits 0; it also ends when the process
 * that started it ends, so a sandbox killed outright leaves no sender
 * behind. Exit status 2 means a usage error, 1 a set-up error; both come
 * with one sentence on standard error.
 */

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int EXIT_USAGE = 2;
const int EXIT_SETUP = 1;
const int FLOWS_MAX = 32;
// Ethernet header, IPv4 header and UDP header around the payload.
const int FRAME_OVERHEAD = 14 + 20 + 8;
const int FRAME_MIN = 64;
const int FRAME_MAX = 1514;
// Behind by more than this (the process was stopped, the machine stalled):
// start afresh instead of sending the backlog in one burst.
const double CATCH_UP_LIMIT_S = 1.0;

struct Flow {
    sockaddr_in to;
    double rate;          // bytes per second on the link
    double interval_s;    // between two datagrams
    double next_s;        // monotonic time of the next datagram
    bool send_failed;     // reported once
};

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int)
{
    stop_requested = 1;
}

void usage_error(const char *message, const char *value)
{
    fprintf(stderr, "appliance-traffic: %s%s (usage: appliance-traffic [--sink PORT] "
                    "[--frame BYTES] [--flow ADDRESS:PORT:RATE]...)\n",
            message, value);
    exit(EXIT_USAGE);
}

double monotonic_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

int parse_port(const char *text, unsigned short *port)
{
    char *end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < 1 || value > 65535)
        return -1;
    *port = (unsigned short)value;
    return 0;
}

// ADDRESS:PORT:RATE, the rate a number of bytes per second above 0.
int parse_flow(const char *text, Flow *flow)
{
    char copy[64];
    if (snprintf(copy, sizeof copy, "%s", text) >= (int)sizeof copy)
        return -1;
    char *port_text = strchr(copy, ':');
    if (!port_text)
        return -1;
    *port_text++ = '\0';
    char *rate_text = strchr(port_text, ':');
    if (!rate_text)
        return -1;
    *rate_text++ = '\0';

    memset(flow, 0, sizeof *flow);
    flow->to.sin_family = AF_INET;
    if (inet_pton(AF_INET, copy, &flow->to.sin_addr) != 1)
        return -1;
    unsigned short port;
    if (parse_port(port_text, &port) != 0)
        return -1;
    flow->to.sin_port = htons(port);
    char *end;
    errno = 0;
    flow->rate = strtod(rate_text, &end);
    if (end == rate_text || *end != '\0' || errno != 0 || !(flow->rate > 0) || flow->rate > 1e9)
        return -1;
    return 0;
}

int open_sink(unsigned short port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    if (bind(fd, (const sockaddr *)&any, sizeof any) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void drain_sink(int fd)
{
    char scrap[2048];
    while (recv(fd, scrap, sizeof scrap, 0) >= 0) {
    }
}

// Sends every datagram that is due, and returns the time of the next one.
double send_due(int fd, Flow *flows, int count, const char *payload, size_t payload_size)
{
    double now = monotonic_now();
    double earliest = now + 1.0;
    for (int i = 0; i < count; i++) {
        Flow *flow = &flows[i];
        if (now - flow->next_s > CATCH_UP_LIMIT_S)
            flow->next_s = now;
        while (flow->next_s <= now) {
            if (sendto(fd, payload, payload_size, 0, (const sockaddr *)&flow->to,
                       sizeof flow->to) < 0
                && !flow->send_failed) {
                char address[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &flow->to.sin_addr, address, sizeof address);
                fprintf(stderr, "appliance-traffic: sending to %s:%u failed: %s\n", address,
                        ntohs(flow->to.sin_port), strerror(errno));
                flow->send_failed = true;
            }
            flow->next_s += flow->interval_s;
        }
        if (flow->next_s < earliest)
            earliest = flow->next_s;
    }
    return earliest;
}

}  // namespace

int main(int argc, char **argv)
{
    static Flow flows[FLOWS_MAX];
    int flow_count = 0;
    int sink_fd = -1;
    unsigned short sink_port = 0;
    long frame = 250;

    for (int i = 1; i < argc; i++) {
        const char *option = argv[i];
        if (i + 1 >= argc)
            usage_error("missing value after ", option);
        const char *value = argv[++i];
        if (strcmp(option, "--sink") == 0) {
            if (parse_port(value, &sink_port) != 0)
                usage_error("--sink needs a port number, not ", value);
        } else if (strcmp(option, "--frame") == 0) {
            char *end;
            frame = strtol(value, &end, 10);
            if (end == value || *end != '\0' || frame < FRAME_MIN || frame > FRAME_MAX)
                usage_error("--frame needs a frame size of 64 to 1514 bytes, not ", value);
        } else if (strcmp(option, "--flow") == 0) {
            if (flow_count == FLOWS_MAX)
                usage_error("too many flows at ", value);
            if (parse_flow(value, &flows[flow_count]) != 0)
                usage_error("--flow needs ADDRESS:PORT:RATE (IPv4, bytes/s), not ", value);
            flow_count++;
        } else {
            usage_error("unknown option ", option);
        }
    }
    if (sink_port == 0 && flow_count == 0)
        usage_error("nothing to do: give --sink or --flow", "");

    struct sigaction stop;
    memset(&stop, 0, sizeof stop);
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        return 0;

    if (sink_port != 0) {
        sink_fd = open_sink(sink_port);
        if (sink_fd < 0) {
            fprintf(stderr, "appliance-traffic: cannot listen on UDP port %u: %s\n", sink_port,
                    strerror(errno));
            return EXIT_SETUP;
        }
    }
    int send_fd = -1;
    if (flow_count > 0) {
        send_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (send_fd < 0) {
            fprintf(stderr, "appliance-traffic: cannot open a UDP socket: %s\n",
                    strerror(errno));
            return EXIT_SETUP;
        }
    }

    static char payload[FRAME_MAX];
    size_t payload_size = (size_t)(frame - FRAME_OVERHEAD);
    double start = monotonic_now();
    for (int i = 0; i < flow_count; i++) {
        flows[i].interval_s = (double)frame / flows[i].rate;
        // Spread the first sends so that the flows do not move in step.
        flows[i].next_s = start + flows[i].interval_s * i / flow_count;
    }

    double next_s = start;
    while (!stop_requested) {
        if (flow_count > 0)
            next_s = send_due(send_fd, flows, flow_count, payload, payload_size);
        else
            next_s = monotonic_now() + 1.0;
        double wait_s = next_s - monotonic_now();
        if (wait_s < 0)
            wait_s = 0;
        timespec timeout;
        timeout.tv_sec = (time_t)wait_s;
        timeout.tv_nsec = (long)((wait_s - (double)timeout.tv_sec) * 1e9);
        if (sink_fd >= 0) {
            pollfd readable = {sink_fd, POLLIN, 0};
            if (ppoll(&readable, 1, &timeout, nullptr) > 0)
                drain_sink(sink_fd);
        } else {
            nanosleep(&timeout, nullptr);
        }
    }

    if (send_fd >= 0)
        close(send_fd);
    if (sink_fd >= 0)
        close(sink_fd);
    return 0;
}
