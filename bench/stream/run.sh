#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# bench/stream/run.sh -- annald over TCP and TLS against its floors; see run.py.
exec python3 "$(dirname "$0")/run.py"
