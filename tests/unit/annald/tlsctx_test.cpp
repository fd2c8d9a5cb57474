// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/tlsctx_test.cpp -- TLS material, contexts and handshakes.
 *
 * Certificates are made at test time (tests/lib/mkcerts.sh) for two
 * authorities: "good", whose hosts are "collector" (also 127.0.0.1) and
 * "edge", and "other", whose host "edge" the collector must not take.
 * Each handshake runs both ends on a non-blocking socket pair, stepping
 * them in turn as they ask, so the non-blocking path is the one tested.
 */
#include "annald/tlsctx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string certs; /* the directory the authorities live in */

class TlsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/annaldtlsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        certs = tmpl;
        const std::string mk = std::string(ORVIX_SOURCE_DIR) + "/tests/lib/mkcerts.sh ";
        ASSERT_EQ(std::system(("sh " + mk + certs + "/good collector=127.0.0.1 edge").c_str()), 0);
        ASSERT_EQ(std::system(("sh " + mk + certs + "/other edge").c_str()), 0);
        /* A host with no certificate of its own: it trusts the good authority only. */
        ASSERT_EQ(std::system(("mkdir " + certs + "/bare && cp " + certs + "/good/ca.pem " + certs +
                               "/bare/")
                                  .c_str()),
                  0);
    }

    static void TearDownTestSuite()
    {
        if (!certs.empty()) {
            EXPECT_EQ(std::system(("rm -rf " + certs).c_str()), 0);
        }
    }

    static std::string dir(const char *rel)
    {
        return certs + "/" + rel;
    }
};

/*
 * Runs a handshake between a client of `cctx` towards `host` and a server of
 * `sctx`; 1 when both ends finished it.  *verified tells whether the server
 * saw a verified client certificate; the client's failure text goes to *why.
 */
int handshake(SSL_CTX *cctx, const char *host, SSL_CTX *sctx, int *verified, std::string *why)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0)
        return 0;
    SSL *c = tlsnewclient(cctx, sv[0], host);
    SSL *s = tlsnewserver(sctx, sv[1]);
    bool cdone = false;
    bool sdone = false;
    bool failed = false;
    for (int round = 0; round < 100 && !(cdone && sdone) && !failed; round++) {
        if (!cdone) {
            const tlsio r = tlshandshake(c);
            if (r == tlsio::DONE)
                cdone = true;
            if (r == tlsio::FAILED || r == tlsio::CLOSED) {
                char text[TLSERRSIZE];
                tlslasterror(c, text, sizeof text);
                *why = text;
                failed = true;
            }
        }
        if (!sdone) {
            const tlsio r = tlshandshake(s);
            if (r == tlsio::DONE)
                sdone = true;
            if (r == tlsio::FAILED || r == tlsio::CLOSED) {
                char text[TLSERRSIZE];
                tlslasterror(s, text, sizeof text);
                if (why->empty())
                    *why = text;
                failed = true;
            }
        }
    }
    /* Under TLS 1.3 the server's verdict on the client reaches the client
     * only with the first read; a message through proves the channel. */
    if (cdone && sdone) {
        std::size_t n = 0;
        char buf[16];
        if (tlswrite(c, "ping", 4, &n) != tlsio::DONE || n != 4 ||
            tlsread(s, buf, sizeof buf, &n) != tlsio::DONE || n != 4)
            failed = true;
    }
    *verified = sdone ? tlspeerverified(s) : 0;
    SSL_free(c);
    SSL_free(s);
    close(sv[0]);
    close(sv[1]);
    return cdone && sdone && !failed;
}

} // namespace

TEST_F(TlsTest, KeyReadableByOthersIsRefusedByName)
{
    const std::string key = dir("good/collector/key.pem");
    char err[TLSERRSIZE] = "";
    struct modecase {
        mode_t mode;
        int result;
    };
    for (const modecase &c : {modecase{0600, 0}, modecase{0400, 0}, modecase{0640, -1},
                              modecase{0604, -1}, modecase{0620, -1}}) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(chmod(key.c_str(), c.mode), 0);
        EXPECT_EQ(tlscheckkey(dir("good/collector").c_str(), err, sizeof err), c.result);
        if (c.result != 0) {
            EXPECT_NE(std::strstr(err, key.c_str()), nullptr) << err;
        }
        SSL_CTX *ctx = tlsserverctx(dir("good/collector").c_str(), 0, err, sizeof err);
        EXPECT_EQ(ctx != nullptr, c.result == 0) << err;
        SSL_CTX_free(ctx);
    }
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    /* A directory without a key passes the check and makes no listener. */
    EXPECT_EQ(tlscheckkey(dir("bare").c_str(), err, sizeof err), 0);
    EXPECT_EQ(tlsserverctx(dir("bare").c_str(), 1, err, sizeof err), nullptr);
    EXPECT_NE(std::strstr(err, "cert.pem"), nullptr) << err;
}

TEST_F(TlsTest, WhoMayConnect)
{
    struct conncase {
        const char *name;
        const char *client;  /* the client's TLS directory */
        const char *host;    /* the name the client wants the server to carry */
        int anyclient;       /* the listener takes clients without a certificate */
        int ok;              /* the handshake succeeds */
        int verified;        /* the server saw a verified client */
        const char *because; /* part of the failure text, when one is expected */
    };
    const std::vector<conncase> cases = {
        {"mutual TLS", "good/edge", "collector", 0, 1, 1, nullptr},
        {"by address", "good/edge", "127.0.0.1", 0, 1, 1, nullptr},
        {"client without a certificate", "bare", "collector", 0, 0, 0, nullptr},
        {"client of another authority", "other/edge", "collector", 0, 0, 0, nullptr},
        {"server named otherwise", "good/edge", "relay", 0, 0, 0, "certificate verify failed"},
        {"server by another address", "good/edge", "127.0.0.2", 0, 0, 0,
         "certificate verify failed"},
        {"anyclient takes a bare client", "bare", "collector", 1, 1, 0, nullptr},
        {"a client of another authority refuses the collector", "other/edge", "edge", 1, 0, 0,
         "certificate verify failed"},
    };
    char err[TLSERRSIZE];
    SSL_CTX *strict = tlsserverctx(dir("good/collector").c_str(), 0, err, sizeof err);
    ASSERT_NE(strict, nullptr) << err;
    SSL_CTX *any = tlsserverctx(dir("good/collector").c_str(), 1, err, sizeof err);
    ASSERT_NE(any, nullptr) << err;
    for (const conncase &c : cases) {
        SCOPED_TRACE(c.name);
        SSL_CTX *cctx = tlsclientctx(dir(c.client).c_str(), err, sizeof err);
        ASSERT_NE(cctx, nullptr) << err;
        int verified = -1;
        std::string why;
        EXPECT_EQ(handshake(cctx, c.host, c.anyclient ? any : strict, &verified, &why), c.ok)
            << why;
        EXPECT_EQ(verified, c.verified);
        if (c.because != nullptr) {
            EXPECT_NE(why.find(c.because), std::string::npos) << why;
        }
        SSL_CTX_free(cctx);
    }
    SSL_CTX_free(strict);
    SSL_CTX_free(any);
}
