"""SHA-256 and HMAC on every code path the CPU offers, against hashlib and the
published vectors. Each path is forced in a fresh interpreter (VORN_SHA256_PATH is
read once); a path this machine lacks is reported as not run, with the reason."""

import ctypes
import hashlib
import hmac
import json
import os
import platform
import random
import subprocess
import sys

import pytest

import vorn_engine_native as ven

pytestmark = pytest.mark.fast

# path -> the machine that can have it (None: every machine)
PATHS = {"portable": None, "sha-ni": "x86_64", "armv8-sha2": "aarch64"}

# RFC 4231 test cases 1, 2, 6 and 7 (the others have messages that are not text), and
# the empty key
HMAC_VECTORS = [
    (b"\x0b" * 20, b"Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"),
    (b"Jefe", b"what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"),
    (b"\xaa" * 131, b"Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"),
    (b"\xaa" * 131, b"This is a test using a larger than block-size key and a larger than block-size data. "
     b"The key needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"),
    (b"", b"", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"),
]


def cases():
    """Keys on both sides of the block size (a longer one is hashed first, so the
    key's bytes exercise plain SHA-256 too) and messages of every length over the
    first blocks, then longer ones. Messages are ASCII: the entry takes text."""
    rng = random.Random(26)
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 {}:,\"\n"
    out = []
    key_lengths = [0, 1, 32, 55, 56, 63, 64, 65, 100, 119, 120, 128, 129, 200, 1000]
    message_lengths = list(range(0, 300)) + [511, 512, 1000, 4096, 4097, 65549]
    for i, length in enumerate(message_lengths):
        key = rng.randbytes(key_lengths[i % len(key_lengths)])
        out.append((key.hex(), "".join(rng.choice(letters) for _ in range(length))))
    return out


CHILD = """
import json, sys
import vorn_engine_native as ven
cases, vectors = json.load(sys.stdin)
print(json.dumps({
    "path": ven._SHA256_PATH,
    "digests": [ven.hmac_sha256_hex(bytes.fromhex(k), m) for k, m in cases],
    "vectors": [ven.hmac_sha256_hex(bytes.fromhex(k), m) for k, m in vectors],
}))
"""


def machine_has(path):
    """What the kernel says, independently of the engine's own detection."""
    machine = platform.machine()
    if path == "portable":
        return True
    if PATHS[path] != machine:
        return False
    if machine == "x86_64":
        with open("/proc/cpuinfo") as cpuinfo:
            return any(line.startswith("flags") and " sha_ni" in line for line in cpuinfo)
    libc = ctypes.CDLL(None)
    libc.getauxval.restype = ctypes.c_ulong
    hwcap_sha2 = 1 << 6
    return bool(libc.getauxval(16) & hwcap_sha2)  # AT_HWCAP


def test_detection_agrees_with_the_kernel():
    assert ven._SHA256_PATHS[0] == "portable"
    assert set(ven._SHA256_PATHS) == {path for path in PATHS if machine_has(path)}
    # With nothing forced, the fastest path this CPU has is the one in use.
    if "VORN_SHA256_PATH" not in os.environ:
        assert ven._SHA256_PATH == ven._SHA256_PATHS[-1]


@pytest.mark.parametrize("path", list(PATHS))
def test_every_path_against_hashlib(path):
    if path not in ven._SHA256_PATHS:
        reason = (f"{path}: built for {PATHS[path]} only, this is {platform.machine()}"
                  if PATHS[path] != platform.machine() else f"{path}: this CPU lacks the instructions")
        pytest.skip(f"not run: {reason}")
    all_cases = cases()
    vectors = [(key.hex(), message.decode()) for key, message, _ in HMAC_VECTORS]
    env = dict(os.environ, VORN_SHA256_PATH=path)
    child = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps([all_cases, vectors]),
                           capture_output=True, text=True, env=env, check=False)
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout)
    assert result["path"] == path
    for (key, message), digest in zip(all_cases, result["digests"], strict=True):
        expected = hmac.new(bytes.fromhex(key), message.encode(), hashlib.sha256).hexdigest()
        assert digest == expected, (len(bytes.fromhex(key)), len(message))
    assert result["vectors"] == [expected for _, _, expected in HMAC_VECTORS]


@pytest.mark.parametrize("value", ["", "sha_ni", "SHA-NI", "openssl"])
def test_an_unknown_forced_path_leaves_the_fastest(value):
    env = dict(os.environ, VORN_SHA256_PATH=value)
    child = subprocess.run([sys.executable, "-c", "import vorn_engine_native as v; print(v._SHA256_PATH)"],
                           capture_output=True, text=True, env=env, check=False)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == ven._SHA256_PATHS[-1]
