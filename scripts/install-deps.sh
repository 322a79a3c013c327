#!/usr/bin/env bash
# Installs what the build, the tests or the checks need and are missing, and nothing more.
# As root (or with sudo) it uses apt-get; otherwise it prints the command to run.
# On macOS it names the Homebrew formulae.
# Usage: install-deps.sh [--test | --check | --macos] [extra Debian packages...]
#   (none)   what `make` and `make run` build with
#   --test   also what `make test` runs: GoogleTest, tmux, sshd
#   --check  also what `make check` adds: clang with libc++ and libFuzzer, clang-tidy,
#            cppcheck, mandoc and fish (the man pages' and the fish completion's lint),
#            and the macOS cross build's toolchain
#   --macos  only the macOS cross build's toolchain on top of the build's (npm, then Zig
#            through scripts/install-zig.sh)
set -euo pipefail

# ninja-build: Ninja schedules the two cores better than Make does (a build takes about
# three quarters of the time).
build_packages=(g++ cmake make ninja-build nlohmann-json3-dev libcli11-dev)
# openssh-server and openssh-client: a test reaches sessions "on another machine" through an
# sshd of its own on 127.0.0.1 (a system sshd is neither needed nor touched).
# strace: a test holds the daemon still at the moment its status file first appears.
test_packages=(googletest libgtest-dev libgmock-dev tmux openssh-server openssh-client strace zsh fish)
# mandoc: `mandoc -T lint` checks the man pages; fish: `fish --no-execute` checks the fish
# completion's syntax.
check_packages=(clang clang-tidy cppcheck libc++-dev libc++abi-dev libclang-rt-14-dev mandoc fish pkgconf)

debian_packages=("${build_packages[@]}")
macos=false
mode=${1:-}
case $mode in
--test)
    debian_packages+=("${test_packages[@]}")
    shift
    ;;
--check)
    debian_packages+=("${test_packages[@]}" "${check_packages[@]}")
    macos=true
    shift
    ;;
--macos)
    macos=true
    shift
    ;;
esac

if [[ "$(uname -s)" == Darwin ]]; then
    if [[ $mode == --macos ]]; then
        echo "the macOS cross build is for Linux; on a Mac, build and test natively: make test" >&2
        exit 1
    fi
    missing=()
    for formula in cmake googletest nlohmann-json cli11 tmux cppcheck llvm; do
        brew list --versions "$formula" >/dev/null 2>&1 || missing+=("$formula")
    done
    if ((${#missing[@]})); then
        echo "missing Homebrew formulae; run: brew install ${missing[*]}" >&2
        exit 1
    fi
    exit 0
fi

extra=("$@")
# Debian's npm, unless an npm is already there (Node.js from elsewhere brings its own).
if $macos && ! command -v npm >/dev/null; then
    extra+=(npm)
fi

missing=()
for package in "${debian_packages[@]}" "${extra[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
if ((${#missing[@]} == 0)); then
    if $macos; then exec "$(dirname "$0")/install-zig.sh"; fi
    exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
    sudo=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo=(sudo)
else
    echo "missing packages; run: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
# The tests need sshd's program, not a system service listening on port 22: while this
# script installs openssh-server, services are kept from starting, and it is left disabled.
held_services=false
if [[ " ${missing[*]} " == *" openssh-server "* && ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo[@]}" chmod 755 /usr/sbin/policy-rc.d
    held_services=true
fi
status=0
"${sudo[@]}" apt-get install -y -qq "${missing[@]}" || status=$?
if $held_services; then
    "${sudo[@]}" rm -f /usr/sbin/policy-rc.d
    if [[ -d /run/systemd/system ]]; then
        "${sudo[@]}" systemctl disable ssh.service ssh.socket >/dev/null 2>&1 || true
        echo "installed openssh-server for the tests; its system service is left disabled"
    fi
fi
((status == 0)) || exit "$status"
if $macos; then exec "$(dirname "$0")/install-zig.sh"; fi
