#!/usr/bin/env bash
# Installs the aarch64 wheel into the ARM64 Debian root (.ci/arm64_root.sh) and
# runs, under qemu-user-static, the tests marked "fast" from this clone's tests/:
# SHA-256/HMAC on both paths against hashlib, signatures, state and region hashes,
# and the conformance vectors. The root keeps a venv with the test tools, made
# once, so a run pays only the wheel's install and the tests. Their ARM64 wheels
# are fetched by the host's pip (the root has no trust settings of its own for
# the network) and installed from a directory. Needs root.
#   PYTHON=.venv/bin/python .ci/arm64_check.sh dist/vorn_engine_native-...-manylinux2014_aarch64.whl
# (PYTHON: an interpreter with pip, which fetches the test tools once)
set -euo pipefail
wheel=$(readlink -f "$1")
clone=$(cd "$(dirname "$0")/.." && pwd)
root=$("$clone/.ci/arm64_root.sh")
venv=/opt/vorn-test-venv
test_tools="pytest hypothesis jsonschema"
tools_dir=$root/opt/vorn-test-wheels
if [ ! -e "$root$venv/ready" ]; then
  rm -rf "$tools_dir"
  "${PYTHON:-python3}" -m pip download -q --disable-pip-version-check --dest "$tools_dir" --only-binary=:all: \
    --platform manylinux2014_aarch64 --python-version 3.11 --implementation cp $test_tools
fi

# In a private mount namespace: /proc for the interpreter, the clone at /src,
# and nothing mounted stays behind on the host.
export VORN_ARM64_ROOT=$root VORN_WHEEL=$wheel VORN_CLONE=$clone VENV=$venv TEST_TOOLS=$test_tools
exec unshare --mount --propagation private -- bash -euo pipefail -c '
  mount -t proc proc "$VORN_ARM64_ROOT/proc"
  mkdir -p "$VORN_ARM64_ROOT/src" "$VORN_ARM64_ROOT/wheel"
  mount --bind "$VORN_CLONE" "$VORN_ARM64_ROOT/src"
  rm -f "$VORN_ARM64_ROOT"/wheel/*.whl
  cp "$VORN_WHEEL" "$VORN_ARM64_ROOT/wheel/"
  # A clean environment: the host'"'"'s pip settings name paths the root lacks.
  in_root() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 chroot "$VORN_ARM64_ROOT" "$@"; }
  if [ ! -e "$VORN_ARM64_ROOT$VENV/ready" ]; then
    echo "arm64-check: making $VENV in the root (once)"
    in_root rm -rf "$VENV"
    in_root python3 -m venv "$VENV"
    in_root "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-index \
      --find-links /opt/vorn-test-wheels $TEST_TOOLS
    in_root touch "$VENV/ready"
  fi
  in_root "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-deps --force-reinstall \
    "/wheel/$(basename "$VORN_WHEEL")"
  in_root /bin/sh -c "cd /src/tests && $VENV/bin/python -c \"import platform, vorn_engine_native as v, sys; \
assert v.__file__.startswith(sys.prefix), v.__file__; \
print(\\\"arm64-check:\\\", platform.machine(), platform.python_version(), \\\"SHA-256 paths\\\", v._SHA256_PATHS)\""
  in_root /bin/sh -c "cd /src/tests && $VENV/bin/python -m pytest -q -p no:cacheprovider -m fast \
    --hypothesis-profile=quick -rs ."
'
