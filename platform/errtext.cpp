// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/errtext.cpp -- the error-message list on glibc.
 *
 * strerrordesc_np answers nullptr for numbers the host has no message for,
 * unlike strerror, which would invent "Unknown error N"; those numbers read
 * "Error N" here instead.
 */
#include "platform/errtext.h"

#include <cstdio>
#include <cstring>

const char *orvix_errtext(int err, char *buf, std::size_t size)
{
    if (err < 1 || err > ERRTEXT_MAX)
        return nullptr;
    if (const char *text = strerrordesc_np(err))
        return text;
    std::snprintf(buf, size, "Error %d", err);
    return buf;
}
