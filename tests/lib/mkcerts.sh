#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
#
# Makes test certificates with openssl: an authority in DIR (ca.pem, ca.key)
# and, for every NAME[=ADDRESS] given, a directory DIR/NAME holding ca.pem,
# cert.pem (for NAME, and ADDRESS when given, signed by the authority) and
# key.pem (mode 0600): the TLS directory of a host of that name.
#
#   mkcerts.sh DIR NAME[=ADDRESS]...
set -eu
dir=$1
shift
mkdir -p "$dir"
umask 077
if [ ! -f "$dir/ca.pem" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -subj "/CN=orvix test authority $(basename "$dir")" \
        -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
fi
for item in "$@"; do
    name=${item%%=*}
    san="DNS:$name"
    case $item in *=*) san="$san,IP:${item#*=}" ;; esac
    mkdir -p "$dir/$name"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$name" \
        -keyout "$dir/$name/key.pem" -out "$dir/$name/req.pem" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n' "$san" >"$dir/$name/ext"
    openssl x509 -req -in "$dir/$name/req.pem" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -CAcreateserial -days 2 -extfile "$dir/$name/ext" -out "$dir/$name/cert.pem" 2>/dev/null
    cp "$dir/ca.pem" "$dir/$name/ca.pem"
    rm -f "$dir/$name/req.pem" "$dir/$name/ext"
    chmod 600 "$dir/$name/key.pem"
    chmod 644 "$dir/$name/cert.pem" "$dir/$name/ca.pem"
done
