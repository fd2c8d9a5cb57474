# SPDX-License-Identifier: BSD-2-Clause
# tools/demo.d/lib/vexd.sh -- what the vexd parts of the demo share; sourced
# by them (the demo runs only the scripts of tools/demo.d itself as parts).
#
# A part sets S, its scratch directory, R, the scratch root vexd runs in, and
# BIN, the build's programs.  The unit is tape0, on the tape image file
# $S/tapes/tape0.img.  A failed step ends the part (set -e).

# make_vexd_root HOST: the root's console and tape host table, with tape0 on
# HOST (the real rmt in /usr/sbin, 10240-byte records, cached), the shipped
# maps, and an empty tape image that every user may write.
make_vexd_root() {
  mkdir -p "$R/etc/log" "$R/dev" "$S/tapes"
  : > "$R/dev/syscon"
  : > "$S/tapes/tape0.img"
  chmod 666 "$S/tapes/tape0.img"
  # unit  host  vendor  device  rmt-directory  record-size  cache
  echo "tape0 $1 linux $S/tapes/tape0.img /usr/sbin 10240 Y" > "$R/etc/vextapetab"
  # The shipped maps: error numbers, and tape operations in Linux's numbering,
  # which GNU tar's rmt reads.
  cp "${ORVIX_SOURCE:?}/etc/vexerrtab" "$ORVIX_SOURCE/etc/vexoptab" "$R/etc/"
}

# start_vexd ARG...: starts vexd in the root with the arguments and waits
# until its socket is there; ORVIX_ROOT stays exported for vextape.
start_vexd() {
  export ORVIX_ROOT=$R
  "$BIN/vexd" "$@"
  for _ in $(seq 100); do [ -S "$R/etc/log/.vex" ] && break; sleep 0.02; done
}

# tape0_round_trip HOW: vextape writes 300 records of random bytes to tape0
# and reads them back, and the two are compared; HOW says how the write went.
tape0_round_trip() {
  head -c $((300 * 10240)) /dev/urandom > "$S/file.in"
  "$BIN/vextape" -b 10240 tape0 write < "$S/file.in"
  echo "wrote $(stat -c %s "$S/file.in") bytes to tape0 $1 (cached)"
  "$BIN/vextape" -b 10240 tape0 read > "$S/file.out"
  echo "read back $(stat -c %s "$S/file.out") bytes"
  cmp "$S/file.in" "$S/file.out"
  echo "the unit holds exactly what was written"
}

# stop_root_vexds: ends, by pid, every vexd whose ORVIX_ROOT is the root.
stop_root_vexds() {
  local d
  for d in /proc/[0-9]*; do
    if [ "$(cat "$d/comm" 2>/dev/null)" = vexd ] &&
       { tr '\0' '\n' < "$d/environ"; } 2>/dev/null | grep -qx "ORVIX_ROOT=$R"; then
      kill -TERM "${d#/proc/}" 2>/dev/null || true
    fi
  done
}
