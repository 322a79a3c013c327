#!/usr/bin/env bash
# What the macOS cross build cannot catch: code that compiles for macOS but works only on
# Linux. Differences between the platforms live in src/platform/ and, for the tests, in the
# harness's harness_linux.cpp and harness_darwin.cpp; anywhere else in src/ and tests/ this
# rejects a preprocessor test of the platform, a path into /proc, which macOS lacks, and the
# Linux-only close-on-exec calls and flags.
set -euo pipefail
cd "$(dirname "$0")/.."

platform_files='^(src/platform/|tests/e2e/harness_(linux|darwin)\.cpp:)'
found=$(
    {
        grep -rnE '^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b(__linux__|__linux|__gnu_linux__|__APPLE__|__MACH__|TARGET_OS_)' \
            --include='*.cpp' --include='*.h' src tests || true
        grep -rn '"/proc/' --include='*.cpp' --include='*.h' src tests || true
    } | grep -vE "$platform_files" || true
)
# Close-on-exec at creation: macOS has none of these, src/platform/ gives the portable forms.
found+=$(grep -rnwE 'pipe2|accept4|SOCK_CLOEXEC|SOCK_NONBLOCK' --include='*.cpp' --include='*.h' src tests |
    grep -vE '^src/platform/platform_linux\.cpp:' || true)
if [[ -n $found ]]; then
    echo "platform-specific code outside src/platform/ and the harness's platform files:" >&2
    echo "$found" >&2
    exit 1
fi
