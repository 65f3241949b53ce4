#!/usr/bin/env bash
# Makes the Debian 12 root that the deployment test boots: a minimal debootstrap with
# systemd as init, the system bus, umockdev (the virtual sensor), pamtester, sudo (su is
# util-linux's, in every root) and the libraries the packages link, plus an unprivileged
# user "tester" for the policy checks.
# scripts/test-deploy caches the result keyed by this file's contents: change anything
# here and the next run makes a new root.
#   make-root.sh DIR MIRROR
set -euo pipefail
dir=$1 mirror=$2

include=(
  systemd systemd-sysv dbus            # init and the system bus
  umockdev                             # the virtual USB sensor
  pamtester libpam-runtime             # a login through the PAM module's profile
  sudo                                 # sudo by finger (a real setuid host, as su is)
  libfmt9 libglib2.0-0 libusb-1.0-0 libpugixml1v5 libstdc++6  # what the packages link
)
debootstrap --variant=minbase --include="$(IFS=,; echo "${include[*]}")" bookworm "$dir" "$mirror"

chroot "$dir" useradd --no-create-home --shell /usr/sbin/nologin tester
echo zv-deploy >"$dir/etc/hostname"
# Nothing to fetch or clean up later in the booted root.
chroot "$dir" apt-get clean
rm -rf "$dir"/var/lib/apt/lists/*
