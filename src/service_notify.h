// The service manager's notification protocol (sd_notify(3)), spoken
// without libsystemd: a daemon that only notifies needs none of the
// libraries that libsystemd brings along.
#ifndef PANEL_STATUSD_SERVICE_NOTIFY_H
#define PANEL_STATUSD_SERVICE_NOTIFY_H

// Sends state (such as "READY=1" or "WATCHDOG=1") to the service manager as
// one datagram, on the AF_UNIX datagram socket that NOTIFY_SOCKET names: a
// file system path, or, when it begins with "@", a name in the abstract
// namespace. 0 when sent, and when NOTIFY_SOCKET is not set (no service
// manager: nothing is done); -1 with errno set when the name is too long for
// a socket address (ENAMETOOLONG), or no socket can be made, or the send
// fails.
int notify_service_manager(const char *state);

#endif
