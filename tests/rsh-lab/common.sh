# SPDX-License-Identifier: BSD-2-Clause
# tests/rsh-lab/common.sh -- settings shared by the lab's set-up and tear-down.
#
# The lab is a tape host in a network namespace of its own, reached over a
# private veth link, where openbsd-inetd runs the real in.rshd.  Every setting
# can be overridden through the environment, so that two labs (two test runs)
# never collide: give each its own namespace, link names, addresses and state
# directory.  The functions that both labs use come from
# tests/lib/lab-common.sh.
RSH_NS=${RSH_NS:-rshtape}                    # the tape host's network namespace
RSH_VETH_HOST=${RSH_VETH_HOST:-rshv0}        # link end on the client side
RSH_VETH_NS=${RSH_VETH_NS:-rshv1}            # link end inside the namespace
RSH_HOST_ADDR=${RSH_HOST_ADDR:-10.213.77.1}  # client end of the link
RSH_NS_ADDR=${RSH_NS_ADDR:-10.213.77.2}      # the tape host: give this to rcmd
RSH_PREFIX=${RSH_PREFIX:-30}
RSH_LOCUSER=${RSH_LOCUSER:-daemon}
RSH_REMUSER=${RSH_REMUSER:-daemon}
RSH_STATE=${RSH_STATE:-/var/tmp/rsh-lab}     # generated files, pid file, inetd log
RSH_MARKER=.rsh-lab

. "$(dirname "${BASH_SOURCE[0]}")/../lib/lab-common.sh"
lab_settings RSH rsh-lab rsh-server openbsd-inetd
