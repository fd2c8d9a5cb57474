// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/fixture.h -- a vexd session without processes or rcmd.
 *
 * Each test gets a scratch system root (ORVIX_ROOT) with its own tables and
 * services file, and a session whose client and remote connections are
 * socket pairs: the test writes the client's request and the remote's
 * answers into its ends beforehand, runs the engine, then reads what the
 * session sent to either side.  Everything fits the socket buffers, so no
 * second thread is needed.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

class VexdTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    /* Writes `text` to `rel` under the scratch root. */
    void write_file(const std::string &rel, const std::string &text);

    /* Starts the session (tables must be written first). */
    void start_session(unsigned cache_size = 1048576);

    /* The client sends one 32-byte request packet and `data` after it. */
    void client_sends(const std::string &ctrl, const std::string &data = "");

    /* The remote has these bytes ready for the session. */
    void remote_sends(const std::string &bytes);

    /* Reads one 32-byte reply packet; returns its text ("" at end of stream). */
    std::string client_reply();

    /* Reads exactly n data bytes that follow a reply. */
    std::string client_data(std::size_t n);

    /* Waits for exactly n bytes from the session on the client's end. */
    std::string client_wait(std::size_t n);

    /* Waits for exactly n bytes from the session on the remote's end. */
    std::string drain_remote(std::size_t n);

    /* Everything the session has sent to the remote so far. */
    std::string remote_got();

    /* Bytes still unread on the client's end (after the expected replies). */
    std::string client_rest();

    /* Opens `unit` through the fake rcmd with mode `mode`; asserts "OK\n". */
    void open_unit(const std::string &unit, int mode);

    std::string root;
    int cli = -1;      /* test's end of the client connection */
    int rmt = -1;      /* test's end of the remote connection */
    int rmt_peer = -1; /* session's end of the remote connection */
};

/* A standard tape host table: uncached and cached units of 1024-byte records. */
extern const char *const std_tapetab;

/* Data of n bytes with a recognisable pattern starting at `from`. */
std::string pattern(std::size_t n, std::size_t from = 0);
