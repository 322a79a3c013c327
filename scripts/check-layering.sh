#!/usr/bin/env bash
# Rules of the source tree that the compiler does not enforce: a frame's payload is read and
# written by the encoders and decoders in src/protocol/ only, so that every side agrees on
# its sizes and on one size rule. src/record/ is exempt: its files have a format of their own,
# read and written by their own codec there.
set -euo pipefail
cd "$(dirname "$0")/.."

found=$(grep -rnwE '(read|put)U(16|32|64)BigEndian' --include='*.cpp' --include='*.h' src |
    grep -vE '^src/(protocol|record)/' || true)
if [[ -n $found ]]; then
    echo "payload bytes read or written outside src/protocol/ (use its encoders and decoders):" >&2
    echo "$found" >&2
    exit 1
fi
