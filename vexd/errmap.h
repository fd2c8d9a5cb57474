// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/errmap.h -- the error number maps "/etc/vexerrtab".
 *
 * Eight vendor columns; each row lists what each vendor's system numbers the
 * same error condition.  Unfilled cells hold 512.
 */
#pragma once

/* Loads the table into sess.vendor_tab and sess.errno_map.  1 when the file
 * was opened and its 8 vendor names read; 0 otherwise. */
[[nodiscard]] int load_errno_maps();

/* Translates `remote_err` from `remote_vendor`'s column into
 * `local_vendor`'s: 1 and *local_err set when a row was found; else 0 and
 * *local_err = 512. */
[[nodiscard]] int map_errno_val(const char *remote_vendor, int remote_err, const char *local_vendor,
                                int *local_err);

/* 1 and *column of the first vendor named exactly `name`; 0 when none. */
[[nodiscard]] int find_vendor(const char *name, int *column);

/* An operation map cell left unfilled. */
inline constexpr int vexd_no_op = 512;

/* The states of the tape operation map of a session. */
inline constexpr int vexd_ops_unmapped = 0; /* no "/etc/vexoptab": numbers pass unchanged,
                                               but vendor "linux"'s are refused */
inline constexpr int vexd_ops_mapped = 1;   /* the file's heading was read */
inline constexpr int vexd_ops_unusable = 2; /* the file is there but unusable: nothing maps */

/* Loads "/etc/vexoptab" into sess.op_vendor_tab and sess.op_map; returns the
 * map's state.  A missing file is quietly unmapped. */
[[nodiscard]] int load_op_maps();

/* Translates the tape operation `op` of the local numbering ("zu") into the
 * numbering of the unit's vendor.  1 with *remote_op set; 0 when the map has
 * no row for it or no column for the vendor (a message says which), when the
 * map is unusable (its reason was given at load), or without a map for
 * vendor "linux" (one notice a session). */
[[nodiscard]] int map_tape_op(int op, int *remote_op);

/* The client's error number for the error number `e` of a remote failure
 * reply: translated through the error map when it is loaded; 512 when the
 * map has no row for it; 5 for 0, a translation to 512 and numbers outside
 * 1 to 511. */
[[nodiscard]] int client_errno(int e);
