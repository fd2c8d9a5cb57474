# SPDX-License-Identifier: BSD-2-Clause
# tests/ssh-lab/common.sh -- settings shared by the ssh lab's scripts.
#
# The lab is a tape host in a network namespace of its own, reached over a
# private veth link, where the real OpenSSH server runs with a host key made
# for the lab and accepts one key for user daemon.  Every setting can be
# overridden through the environment, so that two labs never collide.  The
# functions that both labs use come from tests/lib/lab-common.sh.
SSH_NS=${SSH_NS:-sshtape}                    # the tape host's network namespace
SSH_VETH_HOST=${SSH_VETH_HOST:-sshv0}        # link end on the client side
SSH_VETH_NS=${SSH_VETH_NS:-sshv1}            # link end inside the namespace
SSH_HOST_ADDR=${SSH_HOST_ADDR:-10.213.78.1}  # client end of the link
SSH_NS_ADDR=${SSH_NS_ADDR:-10.213.78.2}      # the tape host
SSH_PREFIX=${SSH_PREFIX:-30}
SSH_STATE=${SSH_STATE:-/var/tmp/ssh-lab}     # keys, configurations, pid file, logs
# The only command daemon's key may run on the tape host; empty: the
# command the client asks for (the benchmark runs the tape emulator).
SSH_FORCE_COMMAND=${SSH_FORCE_COMMAND-/usr/sbin/rmt}
# The clients' cipher list (ssh_config's Ciphers); empty: ssh's default.
SSH_CIPHERS=${SSH_CIPHERS:-}
SSH_MARKER=.ssh-lab

. "$(dirname "${BASH_SOURCE[0]}")/../lib/lab-common.sh"
lab_settings SSH ssh-lab openssh-server openssh-client
