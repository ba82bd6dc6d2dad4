#!/usr/bin/env bash
# Runs a command with some of the system's shared libraries hidden, to show
# that what it loads does not need them. In a private mount namespace an
# empty file is bound over every library file matching a pattern: the loader
# still finds the name but cannot load it. Needs root (or CAP_SYS_ADMIN).
#   .ci/without_libs.sh 'libicu*.so*' 'libcrypto.so*' -- COMMAND [ARG...]
set -euo pipefail
if [ "${VORN_LIBS_HIDDEN:-}" != 1 ]; then
  exec env VORN_LIBS_HIDDEN=1 unshare --mount --propagation private -- "$0" "$@"
fi
patterns=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do patterns+=("$1"); shift; done
[ $# -gt 1 ] || { echo "usage: $0 PATTERN... -- COMMAND [ARG...]" >&2; exit 2; }
shift
empty=$(mktemp)
hidden=()
for pattern in "${patterns[@]}"; do
  while IFS= read -r file; do
    mount --bind "$empty" "$file"
    [ ! -s "$file" ] || { echo "$file is still visible" >&2; exit 1; }
    hidden+=("$(basename "$file")")
  done < <(find /usr/lib /usr/local/lib -name "$pattern" -type f 2>/dev/null)
done
rm -f "$empty"
echo "hidden: ${hidden[*]:-nothing (none installed)}"
exec "$@"
