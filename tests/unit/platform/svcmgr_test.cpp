// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/platform/svcmgr_test.cpp -- the service manager's protocols:
 * which LISTEN_PID/LISTEN_FDS values count, the passed descriptors' kind,
 * and readiness notices to a path or an abstract NOTIFY_SOCKET.
 */
#include "platform/svcmgr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

/* A UNIX-domain datagram socket bound to `name` ("@..." for an abstract name). */
int boundsock(const std::string &name)
{
    // The name must fit in sun_path, as its length is not checked here. The address length covers
    // just the name's bytes: in an abstract name each byte counts, so passing the full structure
    // size would bind a different name with trailing zeros. For a path the zero-filled structure
    // supplies the terminator.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sun {};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, name.c_str(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size());
    if (name[0] == '@')
        sun.sun_path[0] = '\0';
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&sun), len) != 0)
        return -1;
    return fd;
}

} // namespace

TEST(PlatformSvcmgr, ListenVariablesCountOnlyForThisProcess)
{
    const std::string self = std::to_string(getpid());
    // Any number other than our own process id will do here; the spaced variant shows that
    // trailing text after the right number is refused as well.
    const std::string other = std::to_string(getpid() + 1);
    const std::string spaced = self + " ";
    struct Case {
        const char *pid; /* nullptr: unset */
        const char *fds;
        int want;
    } cases[] = {
        {self.c_str(), "1", 1},   {self.c_str(), "2", 2}, {other.c_str(), "1", 0},
        {nullptr, "1", 0},        {self.c_str(), "0", 0}, {self.c_str(), "-1", 0},
        {self.c_str(), "1x", 0},  {self.c_str(), "", 0},  {self.c_str(), "65", 0},
        {spaced.c_str(), "1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pid ? c.pid : "(unset)") + " / " + c.fds);
        if (c.pid != nullptr)
            setenv("LISTEN_PID", c.pid, 1);
        else
            unsetenv("LISTEN_PID");
        // Set again on each pass, because the call under test removes all three variables. It does
        // so even when it answers 0, so a child would not inherit values meant for another
        // process.
        setenv("LISTEN_FDS", c.fds, 1);
        setenv("LISTEN_FDNAMES", "syslog", 1);
        EXPECT_EQ(orvix_listen_fds(), c.want);
        EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
        EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
        EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
    }
}

TEST(PlatformSvcmgr, PassedDescriptorsAreClosedOnExec)
{
    /* The first passed descriptor is LISTEN_FDS_START: put a socket there. */
    int saved = fcntl(LISTEN_FDS_START, F_DUPFD_CLOEXEC, 100);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    // dup2 leaves close-on-exec off on the new descriptor, so the flag found further down must
    // have been set by orvix_listen_fds.
    ASSERT_EQ(dup2(sv[0], LISTEN_FDS_START), LISTEN_FDS_START);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", "1", 1);
    EXPECT_EQ(orvix_listen_fds(), 1);
    EXPECT_NE(fcntl(LISTEN_FDS_START, F_GETFD) & FD_CLOEXEC, 0);
    close(LISTEN_FDS_START);
    // If the descriptor was not open at the start, saved is negative and there is nothing to put
    // back.
    if (saved >= 0) {
        dup2(saved, LISTEN_FDS_START);
        close(saved);
    }
    close(sv[0]);
    close(sv[1]);
}

TEST(PlatformSvcmgr, OnlyUnixDatagramSocketsAreLogSockets)
{
    struct Case {
        int domain;
        int type;
        int want;
    } cases[] = {
        {AF_UNIX, SOCK_DGRAM, 1},
        {AF_UNIX, SOCK_STREAM, 0},
        {AF_UNIX, SOCK_SEQPACKET, 0},
        {AF_INET, SOCK_DGRAM, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.domain) + "/" + std::to_string(c.type));
        int fd = socket(c.domain, c.type, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(orvix_is_unix_dgram(fd), c.want);
        close(fd);
    }
    // A descriptor that is no socket, or no descriptor at all, gets the plain answer 0 as well.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(orvix_is_unix_dgram(p[0]), 0);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(orvix_is_unix_dgram(-1), 0);
}

TEST(PlatformSvcmgr, NoticesReachPathAndAbstractSockets)
{
    char dir[] = "/tmp/svcmgrXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/notify";
    // The process id keeps concurrent runs from claiming the same abstract name. Such a name
    // vanishes with its socket, so the path alone needs unlinking below.
    const std::string abstract = "@orvix-svcmgr-test-" + std::to_string(getpid());
    for (const std::string &name : {path, abstract}) {
        SCOPED_TRACE(name);
        int rx = boundsock(name);
        ASSERT_GE(rx, 0);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        // The address has to be remembered by this call, since the variable is gone by the time
        // the notice is sent.
        ASSERT_EQ(orvix_notify_init(), 1);
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
        ASSERT_EQ(orvix_notify("READY=1\nMAINPID=7\n"), 0);
        // The notice is 8 + 10 = 18 bytes, sent without its terminating zero; the zeroed buffer,
        // read one byte short, supplies it. MSG_DONTWAIT turns a lost notice into a failure
        // instead of a hang.
        char got[64] = {};
        EXPECT_EQ(recv(rx, got, sizeof got - 1, MSG_DONTWAIT), 18);
        EXPECT_STREQ(got, "READY=1\nMAINPID=7\n");
        close(rx);
    }
    unlink(path.c_str());
    rmdir(dir);

    /* Unset, relative, too short or too long: no notices, and saying so. */
    for (const char *bad : {static_cast<const char *>(nullptr), "relative", "@", "/"}) {
        if (bad != nullptr)
            setenv("NOTIFY_SOCKET", bad, 1);
        else
            unsetenv("NOTIFY_SOCKET");
        // A working address was in use until now, so ENOTCONN also shows that a failed init
        // forgets the earlier one.
        EXPECT_EQ(orvix_notify_init(), 0);
        errno = 0;
        EXPECT_EQ(orvix_notify("READY=1\n"), -1);
        EXPECT_EQ(errno, ENOTCONN);
    }
    // 201 characters are more than sun_path holds, which is 108 bytes on Linux.
    setenv("NOTIFY_SOCKET", ("/" + std::string(200, 'x')).c_str(), 1);
    EXPECT_EQ(orvix_notify_init(), 0);
}
