// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/fuzz_session.h -- a vexd session for the fuzz harnesses.
 *
 * The session runs in the calling thread, as in the daemon; its client and
 * its remote are socket pairs whose other ends are served by threads of the
 * harness, so that no input can leave the session waiting for bytes that
 * never come (which would end it through an abort exit and end the fuzzer
 * with it): each side is fed what the harness gives and then zero bytes
 * for as long as the session reads, and everything the session sends is
 * taken as it comes.
 */
#pragma once

#include <csignal>
#include <cstddef>
#include <string>
#include <thread>

/* Answers of the fake remote to the session's RMT commands. */
using fuzz_remote_fn = void (*)(int fd, struct fuzz_session *fs);

struct fuzz_session {
    int cli[2] = {-1, -1}; /* [0] the harness's end, [1] the session's */
    int rmt[2] = {-1, -1};
    std::string client_feed; /* sent to the session first, then zeros */
    std::string remote_feed; /* the same on the remote side (when no fake remote) */
    std::string remote_tail; /* sent over and over after remote_feed, in place of zeros */
    std::string client_got;  /* what the session sent to the client */
    std::string remote_got;  /* what it sent to the remote (when no fake remote) */
    int broken = 0;          /* malformed commands seen by a fake remote */
    std::thread threads[3];
    sigset_t oldmask; /* the caller's signal mask, given back by fuzz_finish */
};

/* Scratch root with the tape host table and services file; made once. */
const char *fuzz_root();

/* A request packet: `text` NUL-padded (or cut) to 32 bytes. */
std::string fuzz_packet(const std::string &text);

/*
 * Starts the session and the peers.  With `remote` null the remote side is
 * fed `remote_feed` then zeros (or `remote_tail` repeated) and drained;
 * otherwise `remote` serves it.
 * SIGALRM stays blocked until fuzz_finish: the daemon's sessions catch no
 * signal, and libFuzzer's periodic alarm would otherwise break one of the
 * session's reads with EINTR, which the session takes as a lost peer.
 */
void fuzz_start(fuzz_session &fs, fuzz_remote_fn remote);

/* Ends both connections of the session, waits for the peer threads and
 * frees the session's buffers. */
void fuzz_finish(fuzz_session &fs);

/* Broken invariants of the client stream: every reply a 32-byte packet of
 * "OK..." or "ER..." ending in a newline within it, error numbers from 1 to
 * 512, read data exactly as long as announced and no longer than `asked`
 * (when `asked` is not negative, for the reply at index `read_at`). */
int fuzz_check_replies(const std::string &got, int read_at, long asked);
