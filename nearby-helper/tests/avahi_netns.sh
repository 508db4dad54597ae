#!/usr/bin/env bash
# Runs a command inside the network, mount and process namespaces that `unshare` made for it, with a private
# D-Bus system bus and an avahi-daemon of its own on a veth pair (mv0, mv1). Nothing of the machine's own
# services is touched: /run is a private tmpfs here, and every process started here ends with this script.
# Usage: avahi_netns.sh <work directory> <command...>
set -euo pipefail
work=$1
shift
ip link set lo up
ip link add mv0 type veth peer name mv1
ip addr add 10.213.7.1/24 dev mv0
ip addr add 10.213.7.2/24 dev mv1
ip link set mv0 up
ip link set mv1 up
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
cat > "$work/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat > "$work/avahi.conf" <<'CONF'
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=mv0,mv1
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
dbus-daemon --config-file="$work/bus.conf" --fork --nopidfile
avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits -D
for _ in $(seq 1 100); do
  [ -S /run/avahi-daemon/socket ] && break
  sleep 0.1
done
TOVRA_NEARBY_NETNS_INNER=1 "$@"
