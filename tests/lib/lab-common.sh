# SPDX-License-Identifier: BSD-2-Clause
# tests/lib/lab-common.sh -- what the tape host labs (tests/rsh-lab and
# tests/ssh-lab) do alike, sourced by each lab's common.sh.
#
# A lab is a tape host in a network namespace of its own, reached over a
# private veth link, with a state directory that carries the lab's marker
# file so that only a directory the lab made is ever removed.  Each lab keeps
# the settings its callers give it under its own names (RSH_NS, SSH_NS, ...);
# lab_settings copies them to the LAB_ names that these functions read.
#
# Messages go to standard error with the lab's name in front.  lab_die, and
# the checks that use it, end the calling script with status 1.

# lab_settings PREFIX NAME PACKAGE...: takes the lab's settings PREFIX_NS,
# PREFIX_VETH_HOST, PREFIX_VETH_NS, PREFIX_HOST_ADDR, PREFIX_NS_ADDR,
# PREFIX_PREFIX, PREFIX_STATE and PREFIX_MARKER as LAB_NS ... LAB_MARKER; NAME
# leads the messages, the packages are those the lab needs.
lab_settings() {
  local prefix=$1 v from
  LAB_NAME=$2
  shift 2
  LAB_PACKAGES=("$@")
  for v in NS VETH_HOST VETH_NS HOST_ADDR NS_ADDR PREFIX STATE MARKER; do
    from=${prefix}_$v
    printf -v "LAB_$v" '%s' "${!from}"
  done
  LAB_STATE_SETTING=${prefix}_STATE
}

lab_log() { echo "$LAB_NAME: $*" >&2; }
lab_die() { lab_log "$*"; exit 1; }
lab_have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
# lab_have_all: whether every package the lab needs is installed.
lab_have_all() {
  local p
  for p in "${LAB_PACKAGES[@]}"; do
    lab_have "$p" || return 1
  done
}

lab_need_root() { [ "$(id -u)" = 0 ] || lab_die "the lab needs root"; }

# lab_install_packages WHAT: installs the lab's packages with service starts
# forbidden (a policy-rc.d of its own when the host has none, removed when the
# calling script exits, so that the script's own steps after it still run
# under it).  Ends the script with status 0 when every package is there
# already, and, saying that installing WHAT needs root, when not run as root.
lab_install_packages() {
  lab_have_all && exit 0
  if [ "$(id -u)" != 0 ]; then
    lab_log "installing $1 needs root; not installed"
    exit 0
  fi
  lab_policy_guard=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    lab_policy_guard=/usr/sbin/policy-rc.d
    trap 'rm -f "$lab_policy_guard"' EXIT
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y -qq --no-install-recommends "${LAB_PACKAGES[@]}"; then
    apt-get update -qq || true
    apt-get install -y -qq --no-install-recommends "${LAB_PACKAGES[@]}"
  fi
}

# lab_prepare LABDIR [--no-install] [--no-check]: the checks setup.sh makes
# before it starts anything: its options (LAB_CHECK is 0 after --no-check,
# else 1), root, a state directory that is absolute and not under /run (the
# lab puts a tmpfs there), and the lab's packages, which LABDIR's
# install-packages.sh installs first unless --no-install.
lab_prepare() {
  local dir=$1 install=1 a p
  shift
  LAB_CHECK=1
  for a in "$@"; do
    case $a in
      --no-install) install=0 ;;
      --no-check) LAB_CHECK=0 ;;
      *) lab_die "usage: setup.sh [--no-install] [--no-check]" ;;
    esac
  done
  lab_need_root
  case $LAB_STATE in
    /run|/run/*) lab_die "the state directory must not be under /run" ;;
    /*) ;;
    *) lab_die "$LAB_STATE_SETTING must be an absolute path" ;;
  esac
  if [ $install = 1 ]; then
    "$dir/install-packages.sh"
  fi
  for p in "${LAB_PACKAGES[@]}"; do
    lab_have "$p" || lab_die "package $p is missing"
  done
}

# lab_running SERVER: whether the process named in the state directory's
# SERVER.pid is SERVER and runs in the lab's namespace.
lab_running() {
  [ -f "$LAB_STATE/$1.pid" ] || return 1
  local pid; pid=$(cat "$LAB_STATE/$1.pid")
  [ -r "/proc/$pid/comm" ] && [ "$(cat /proc/$pid/comm)" = "$1" ] &&
    [ "$(ip netns identify "$pid" 2>/dev/null)" = "$LAB_NS" ]
}

# lab_listening PORT: whether something listens on TCP port PORT in the namespace.
lab_listening() {
  ip netns exec "$LAB_NS" ss -Hltn "sport = :$1" 2>/dev/null | grep -q .
}

# lab_make_state: the state directory with the lab's marker, and the tape
# host's passwd in it, where daemon's login shell is /bin/sh.
lab_make_state() {
  mkdir -p "$LAB_STATE" && chmod 0755 "$LAB_STATE"
  touch "$LAB_STATE/$LAB_MARKER"
  sed -E "s#^(daemon:[^:]*:[^:]*:[^:]*:[^:]*:[^:]*):.*#\1:/bin/sh#" /etc/passwd > "$LAB_STATE/passwd"
  chmod 0644 "$LAB_STATE/passwd"
}

# lab_make_link: the namespace and its link, each unless it is there; no
# default route, so nothing leaves the link.
lab_make_link() {
  ip netns list | grep -qw "^$LAB_NS" || ip netns add "$LAB_NS"
  if ! ip link show "$LAB_VETH_HOST" >/dev/null 2>&1; then
    ip link add "$LAB_VETH_HOST" type veth peer name "$LAB_VETH_NS" netns "$LAB_NS"
    sysctl -qw "net.ipv6.conf.$LAB_VETH_HOST.disable_ipv6=1"
    ip netns exec "$LAB_NS" sysctl -qw "net.ipv6.conf.$LAB_VETH_NS.disable_ipv6=1"
    ip addr add "$LAB_HOST_ADDR/$LAB_PREFIX" dev "$LAB_VETH_HOST"
    ip link set "$LAB_VETH_HOST" up
    ip -n "$LAB_NS" link set lo up
    ip -n "$LAB_NS" addr add "$LAB_NS_ADDR/$LAB_PREFIX" dev "$LAB_VETH_NS"
    ip -n "$LAB_NS" link set "$LAB_VETH_NS" up
  fi
}

# lab_alive PID: whether PID is a live process; a zombie counts as gone.
lab_alive() {
  local st
  st=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$st" ] && [ "$st" != Z ]
}

# lab_remove: ends every process of the namespace by pid (SIGTERM, up to
# 10 s, then SIGKILL), deletes the namespace and the link, and removes the
# state directory when it carries the lab's marker.
lab_remove() {
  local pids p left=
  if ip netns list | grep -qw "^$LAB_NS"; then
    pids=$(ip netns pids "$LAB_NS" 2>/dev/null || true)
    for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
    for _ in $(seq 200); do
      left=
      for p in $pids; do lab_alive "$p" && left="$left $p"; done
      [ -z "$left" ] && break
      sleep 0.05
    done
    for p in $left; do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$LAB_NS" 2>/dev/null || true
  fi
  ip link show "$LAB_VETH_HOST" >/dev/null 2>&1 && ip link del "$LAB_VETH_HOST"
  if [ -f "$LAB_STATE/$LAB_MARKER" ]; then
    rm -rf "$LAB_STATE"
  fi
}

# lab_purge PACKAGE...: removes the packages with their configuration.
lab_purge() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get purge -y -qq "$@"
}

# lab_all_gone: says what of the lab is still there (the namespace, the link,
# the state directory); answers 0 when nothing is, else 1.
lab_all_gone() {
  local status=0
  ip netns list | grep -qw "^$LAB_NS" && { lab_log "namespace $LAB_NS still there"; status=1; }
  ip link show "$LAB_VETH_HOST" >/dev/null 2>&1 && { lab_log "link $LAB_VETH_HOST still there"; status=1; }
  [ -e "$LAB_STATE/$LAB_MARKER" ] && { lab_log "$LAB_STATE still there"; status=1; }
  return $status
}
