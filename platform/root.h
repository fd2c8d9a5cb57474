// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/root.h -- the system root: where the fixed paths of the system live.
 *
 * Every fixed path ("/etc/vextapetab", "/dev/syscon", ...) is opened under the
 * directory named by ORVIX_ROOT when that variable holds an absolute path.  The
 * variable is read with secure_getenv, so a set-id or capability-elevated
 * process ignores it and uses the real paths.
 */
#pragma once

#include <cstddef>

/* The system root, or nullptr when none is set (unset, empty or relative). */
const char *orvix_root();

/*
 * Maps the fixed path `fixed` (absolute, as the system names it) into `buf`.
 * Returns 0, or -1 with errno ENAMETOOLONG when the mapped path does not fit
 * in `size` bytes; nothing is ever cut.
 */
[[nodiscard]] int orvix_path(const char *fixed, char *buf, std::size_t size);

/*
 * The console device: "/dev/syscon" under the root when one is set; without a
 * root "/dev/syscon", or "/dev/console" on a host that has no /dev/syscon.
 * Returns 0, or -1 with errno ENAMETOOLONG.
 */
[[nodiscard]] int orvix_console_path(char *buf, std::size_t size);
