// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/privdrop.h -- the session's one step from the rights it started with
 * to those of the user it serves as.
 */
#pragma once

/* The user a session serves as once its remote link is up: the user that
 * the remote shell call names on the tape host's side too. */
inline constexpr const char *vexd_session_user = "daemon";

/*
 * Gives up the rights the session started with, for good: run by root, the
 * session becomes `user` (uid, primary gid, no supplementary groups, no
 * capabilities, no way back); run by another user, it drops every
 * capability.  Called once the remote link is up, before any request is
 * served over it.  1 when done; 0 after a notice on standard error (the
 * console) when the user is unknown or a step failed: the caller must then
 * refuse the open.
 */
[[nodiscard]] int session_drop_privilege(const char *user = vexd_session_user);
