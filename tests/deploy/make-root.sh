#!/usr/bin/env bash
# Makes the Debian 12 root that the deployment test boots: a minimal debootstrap with
# systemd as init, the system bus, logind (libpam-systemd) and polkitd, umockdev (the
# virtual sensor), pamtester, sudo (su is util-linux's, in every root) and the libraries the
# packages link, plus the users: "tester" (no password), and alice, bob and mallory (each
# with the password NAME-password, alice may use sudo).
# scripts/test-deploy caches the result keyed by this file's contents: change anything
# here and the next run makes a new root.
#   make-root.sh DIR MIRROR
set -euo pipefail
dir=$1 mirror=$2

include=(
  systemd systemd-sysv dbus            # init and the system bus
  libpam-systemd polkitd               # logind sessions and the real polkit authority
  umockdev                             # the virtual USB sensor
  pamtester libpam-runtime             # a login through the PAM module's profile
  sudo                                 # sudo by finger (a real setuid host, as su is)
  libfmt9 libglib2.0-0 libusb-1.0-0 libpugixml1v5 libstdc++6  # what the packages link
)
debootstrap --variant=minbase --include="$(IFS=,; echo "${include[*]}")" bookworm "$dir" "$mirror"

chroot "$dir" useradd --no-create-home --shell /usr/sbin/nologin tester
for user in alice bob mallory; do
  chroot "$dir" useradd --create-home --shell /bin/bash "$user"
  echo "$user:$user-password" | chroot "$dir" chpasswd
done
echo 'alice ALL=(ALL:ALL) ALL' >"$dir/etc/sudoers.d/zv-deploy"
chmod 0440 "$dir/etc/sudoers.d/zv-deploy"
echo zv-deploy >"$dir/etc/hostname"
# Nothing to fetch or clean up later in the booted root.
chroot "$dir" apt-get clean
rm -rf "$dir"/var/lib/apt/lists/*
