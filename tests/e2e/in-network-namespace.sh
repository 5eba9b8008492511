#!/usr/bin/env bash
# Runs a test in a network namespace of its own, so that the fixed service ports and their
# closed connections of one test never meet another's. Runs it directly where namespaces are
# not available.
if unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null; exec "$@"' sh "$@"
fi
exec "$@"
