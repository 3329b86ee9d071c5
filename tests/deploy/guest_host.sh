#!/bin/sh
# Runs in the QEMU guest as its command (tests/guest/init): makes the guest a
# fleet host for the rollout tests. It brings up the network card that QEMU's
# user network forwards a loopback port of this machine to, starts sshd with
# the test's throwaway keys, and makes the device as a real kernel HID device
# through /dev/uhid, which the stand-in tool moves between its modes. Then it
# waits until the host stops QEMU.
# Usage: guest_host.sh SHARE UHID_DEVICE
#   SHARE holds sshd_config, the keys, and standin/ (the stand-in's folder);
#   sshd's log, the device's report and "ready" are written there.
set -eu
share=$1
uhid_device=$2

ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2

# A plain host, and one that software emulation can run in minutes. The root
# seen over 9p is this machine's, so root's home is replaced by an empty one,
# without the shell start-up files of whoever works here. The package lists
# go: like a host without mirrors, apt installs the .deb against the
# packages already there, without reading and decompressing every list of
# the archive. man-db's index is not rebuilt after an install.
mount -t tmpfs -o mode=0700 tmpfs /root
rm -rf /var/lib/apt/lists/*
rm -f /var/lib/man-db/auto-update

# A remote user whose sudo asks a password, as on many fleets (sudo itself
# comes from this machine's root).
useradd --create-home --shell /bin/sh korrind-admin
echo 'korrind-admin:korrind-admin-password' | chpasswd
echo 'korrind-admin ALL=(ALL:ALL) ALL' > /etc/sudoers.d/korrind-admin
# sshd reads a user's keys as that user: the share's copy is root's.
install -d -o korrind-admin -m 0700 /home/korrind-admin/.ssh
install -o korrind-admin -m 0600 "$share/authorized_keys" /home/korrind-admin/.ssh/authorized_keys

mkdir -p /run/sshd
/usr/sbin/sshd -f "$share/sshd_config" -E "$share/sshd.log"

"$uhid_device" --request "$share/standin/product" --ack "$share/device-ack" \
  --report "$share/device-report" > "$share/device-log" 2>&1 &
# The device's node is there before sshd says it is ready to the host.
for _ in $(seq 300); do
  grep -q '^2300 hidraw' "$share/device-report" 2>/dev/null && break
  sleep 0.1
done
echo ready > "$share/ready"
while :; do sleep 60; done
