// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/cache.h -- the cache control entries and the record cache.
 *
 * Read cache: whole records read ahead in one RMT read, back to back from
 * the start of cache_data, one entry per record; each entry's bufsize is the
 * byte count from its record to the end of the cached data.  Write cache:
 * client writes gathered back to back from the start of cache_data and
 * written in one RMT write.
 */
#pragma once

#include "vexd/session.h"

#include <cstddef>

/* Allocates the session's data buffer (max_cache_size bytes) and its
 * control entries (the larger of 2048 and max_cache_size / 512) and empties
 * the cache.  Exits 1 after "vexd: main: malloc" when either fails. */
void cache_allocate();

/* Frees both; the cache is gone until the next cache_allocate. */
void cache_release();

/* An open without the cache: the first entry is the only one in use and
 * serves every request. */
void cache_single_entry();

/* Read-ahead data left in the data pipe (xfer.h) is read into its place
 * in cache_data; every use of the cached bytes but a reply that takes them
 * all comes after this.  The cache's own operations call it themselves. */
void cache_take_held();

/* 1 when the `n` bytes of a read reply from `e` are a whole read-ahead
 * still in the data pipe: the reply passes them on from there (datapipe_to).
 * Otherwise 0, and they are in cache_data. */
[[nodiscard]] int cache_held_reply(const vexd_cache_ctrl *e, std::uint32_t n);

/* Write data of `n` bytes now lies in `e`'s databuf and counts as held. */
void cache_took_write(vexd_cache_ctrl *e, std::uint32_t n);

/* `n` bytes of `e` went to the client in a read reply: they no longer count
 * as held. */
void cache_handed_out(vexd_cache_ctrl *e, std::uint32_t n);

/* An uncached remote read put `n` bytes into `e`'s databuf. */
void cache_received(vexd_cache_ctrl *e, std::uint32_t n);

/* An uncached remote write of `e` was acknowledged for `n` bytes. */
void cache_written(vexd_cache_ctrl *e, std::uint32_t n);

/* After a reply while caching: the current entry moves on by `k` entries,
 * never past the array's last; for a write the new current entry's data
 * place is just after the gathered data. */
void cache_advance(long k, bool write);

/* A read cache at the end of the file that the client has drained: the
 * current entry holds nothing. */
void cache_mark_drained();

/* Empties the cache; with `keep` the current request's texts move to the
 * first entry, which becomes current and last valid. */
void reset_cache_vars(int keep);

/* 1 when cache_size is 0. */
[[nodiscard]] int cache_is_empty();

/* 1 when the current entry is the array's last (or beyond), or cache_size
 * exceeds seven eighths of max_cache_size. */
[[nodiscard]] int cache_is_full();

/* Reads ahead from `start` on, into `data`, with `cached` bytes already
 * held.  1 ok (also when nothing is read); 0 with reply_errno set.  An
 * answer announcing more than was asked ends the session (abort_framing).
 * The first entry is current afterwards on every path. */
[[nodiscard]] int load_cache(vexd_cache_ctrl *start, unsigned char *data, std::uint32_t cached);

/* With an empty read cache and the drive not at the end of the file, sends
 * the next read-ahead at once, for a whole buffer, without waiting for its
 * answer: the remote reads and sends while the session answers its client.
 * Nothing else may be sent on the link until settle_prefetch has taken the
 * answer. */
void prefetch_cache();

/* Like prefetch_cache, but before the reply to the current read goes out,
 * when that reply takes everything the cache holds: the remote then reads
 * and sends the next buffer while the reply is copied to the client.  The
 * entries are left as they are; the caller empties them (reset_cache_vars)
 * once the reply is out and then takes the answer (settle_prefetch). */
void prefetch_before_reply();

/* Takes the answer of a read-ahead that prefetch_cache sent, as load_cache
 * takes its own: 1 (also when none is outstanding), or 0 with reply_errno. */
[[nodiscard]] int settle_prefetch();

/* Moves the unread entries and their records to the front; always 1. */
int slide_cache();

/* Writes the reply for the current read or write into its replybuf; always 1. */
int form_cache_reply();

/* 1 when the cache will be full once a write of `n` bytes is gathered. */
[[nodiscard]] int cache_would_fill(std::uint32_t n);

/* Reads the `n` data bytes of the current write from the client into `e`'s
 * databuf and sends them to the remote as they come, in one write command
 * behind the data gathered before; the answer is left for dump_cache, which
 * must come next.  0 when the client was lost (the write command is then
 * incomplete on the link). */
[[nodiscard]] int stream_write_out(vexd_cache_ctrl *e, std::uint32_t n);

/* Writes the gathered data in one RMT write (more when acknowledged in
 * parts).  1 ok and cache emptied; 0 with reply_errno set, cache unchanged.
 * An acknowledgement of 0 bytes or of more than sent fails with 5. */
[[nodiscard]] int dump_cache();

/* Before a client tape operation: flushes a write cache, or moves the drive
 * back in step with the client for a read cache.  1 ok; 0 with reply_errno. */
[[nodiscard]] int reset_cache();

/* Index of `e` in cache_ctrl. */
long cache_index(const vexd_cache_ctrl *e);
