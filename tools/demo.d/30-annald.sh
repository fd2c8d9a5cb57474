#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# annald at work in the scratch root $1: local messages from logger, one over
# UDP to the root's own syslog port, a kernel line through the error device,
# a rejected configuration line, then the log file it all went to.
set -euo pipefail
bin=${ORVIX_BIN:?ORVIX_BIN is not set}
root=$(cd "${1:?usage: 30-annald.sh scratch-root}" && pwd)
export TZ=${TZ:-UTC} ORVIX_ROOT=$root
mkdir -p "$root/etc" "$root/dev" "$root/var/adm" "$root/log"

port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'syslog\t\t%s/udp\n' "$port" > "$root/etc/services"
: > "$root/dev/syscon"
: > "$root/var/adm/utmpx"
mkfifo "$root/dev/error"
exec 3<>"$root/dev/error"          # a writer held open: the kernel channel never ends
cat > "$root/etc/syslog.conf" <<CONF
# Everything of level info and above, and every error again in a file of its own.
*.info	$root/log/messages
*.err;mail.crit	$root/log/errors
user.info /no/tab/here
CONF
echo "\$ cat \$ORVIX_ROOT/etc/syslog.conf"
sed 's/^/  /' "$root/etc/syslog.conf"

"$bin/annald"                      # detaches; the process id is in etc/syslog.pid
for _ in $(seq 1 200); do
  grep -qs 'restart' "$root/log/messages" && break
  sleep 0.02
done
pid=$(cat "$root/etc/syslog.pid")
echo "annald running as process $pid, syslog on UDP port $port"

echo "\$ logger -u \$ORVIX_ROOT/dev/syslog ..."
logger -u "$root/dev/syslog" -t demo "hello from logger"
logger -u "$root/dev/syslog" -t backup -p daemon.err "tape drive not ready"
logger -u "$root/dev/syslog" -t demo -p user.debug "debug: not selected"
echo "\$ logger --rfc3164 --udp -n 127.0.0.1 -P $port ..."
logger --rfc3164 --udp -n 127.0.0.1 -P "$port" -t remote "hello over UDP"
echo '<3>disk error on unit 2' >&3
for _ in $(seq 1 200); do
  [ "$(grep -c -e 'hello over UDP' -e 'disk error' -e 'tape drive' -e 'hello from logger' "$root/log/messages")" -ge 4 ] && break
  sleep 0.02
done

echo "\$ cat \$ORVIX_ROOT/dev/syscon   (reports of the first reading go to the console)"
tr -d '\r' < "$root/dev/syscon" | sed 's/^/  /'
echo "\$ cat $root/log/messages"
sed 's/^/  /' "$root/log/messages"
echo "\$ cat $root/log/errors"
sed 's/^/  /' "$root/log/errors"

kill -TERM "$pid"
for _ in $(seq 1 100); do
  [ -e "$root/dev/syslog" ] || break
  sleep 0.02
done
exec 3>&-
if [ -e "$root/dev/syslog" ]; then
  echo "annald did not go down"
  kill -KILL "$pid" 2>/dev/null || true
  exit 1
fi
echo "annald stopped; its socket is gone, etc/syslog.pid stays"
grep -q 'hello over UDP' "$root/log/messages" && grep -q 'hello from logger' "$root/log/messages"
