#!/bin/sh
# Runs inside `unshare -rnm --propagation private`: a private network namespace for the client,
# a second one (k2cam) for camsim's LAN cameras, joined by a veth pair. The namespaces have no
# other interface and no route out; everything goes when this script's namespace ends.
#   veth.sh CAMSIM CLIENT [CLIENT ARGS...]
set -e
camsim="$1"; shift
mount -t tmpfs tmpfs /run
mkdir -p /run/netns
# The temp folder is the host's, not the namespace's: what goes there is removed on the way out.
export XDG_RUNTIME_DIR="$(mktemp -d)"
out="$(mktemp)"
trap 'rm -rf "$XDG_RUNTIME_DIR" "$out"' EXIT
ip link set lo up
ip netns add k2cam
ip link add k2cli type veth peer name k2cam0
ip link set k2cam0 netns k2cam
ip addr add 10.77.0.1/24 dev k2cli
ip link set k2cli up
ip route add default dev k2cli
ip -n k2cam link set lo up
ip -n k2cam addr add 10.77.0.2/24 dev k2cam0
ip -n k2cam link set k2cam0 up
ip -n k2cam route add default dev k2cam0
ip netns exec k2cam "$camsim" --p2p 0 --dir 127.0.0.1:0 --no-control --lan 10.77.0.2 --reply-scope any >"$out" 2>&1 &
cam=$!
i=0
until grep -q "^lan " "$out"; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 $cam 2>/dev/null; then cat "$out" >&2; kill $cam 2>/dev/null; exit 3; fi
  sleep 0.05
done
set +e
"$@"
rc=$?
kill $cam
wait $cam 2>/dev/null
exit $rc
