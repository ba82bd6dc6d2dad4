#!/usr/bin/env bash
# Makes (once) and prints the path of an ARM64 Debian 12 root that runs under
# qemu-user-static, for testing the aarch64 wheel on an x86-64 machine. The root
# lives outside the clone (CI clones afresh on the same machine) and is made on
# first use: about 300 MB and a few minutes of downloads. Needs root.
#   .ci/arm64_root.sh            -> /var/cache/vorn_engine_native/debian12-arm64
set -euo pipefail
CACHE=${VORN_ARM64_CACHE:-/var/cache/vorn_engine_native}
ROOT=$CACHE/debian12-arm64
MIRROR=${VORN_DEBIAN_MIRROR:-http://deb.debian.org/debian}

missing=""
for p in qemu-user-static binfmt-support debootstrap; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
if [ -n "$missing" ]; then
  echo "installing system packages:$missing" >&2
  apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq $missing >/dev/null
fi

# The kernel runs ARM64 programs through qemu only with binfmt_misc mounted and
# the qemu-aarch64 entry enabled; neither is a given in a container.
if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  update-binfmts --enable qemu-aarch64 >&2
fi
grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 || { echo "qemu-aarch64 is not enabled in binfmt_misc" >&2; exit 1; }

if [ ! -x "$ROOT/usr/bin/python3" ]; then
  # Made beside its final place and renamed at the end, so an interrupted run
  # never leaves a half-made root that a later run would take for finished.
  mkdir -p "$CACHE"
  rm -rf "$ROOT.partial"
  echo "making the ARM64 Debian root in $ROOT (once)" >&2
  debootstrap --arch=arm64 --variant=minbase --include=python3,python3-venv,python3-pip \
    bookworm "$ROOT.partial" "$MIRROR" >&2
  mv "$ROOT.partial" "$ROOT"
fi
chroot "$ROOT" /usr/bin/python3 -c 'import platform; assert platform.machine() == "aarch64", platform.machine()' >&2
echo "$ROOT"
