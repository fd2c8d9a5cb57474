/*
 * platform/rcmd.cpp -- remote command links through glibc's rcmd(3).
 *
 * rcmd needs a reserved local port, so it works only for root or with
 * CAP_NET_BIND_SERVICE; it prints its own reasons for failing on stderr.
 */
#include "platform/rcmd.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

int rcmd_connect(char **host, int port, const char *locuser, const char *remuser, const char *cmd)
{
    return rcmd(host, static_cast<unsigned short>(port), locuser, remuser, cmd, nullptr);
}

void rcmd_nodelay(int fd)
{
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void rcmd_quickack(int fd)
{
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void rcmd_reset_close(int fd)
{
    struct linger lg = {1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    (void)close(fd);
}
