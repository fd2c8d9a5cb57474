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
