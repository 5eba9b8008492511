#!/usr/bin/env bash
# Installs the Debian packages the project needs that are missing, and Node.js when `node` is
# missing or older than the service needs. Idempotent: with everything present it does nothing.
set -euo pipefail
cd "$(dirname "$0")"

# The reference service and the test servers use nothing newer than Node.js 18.
readonly node_major_needed=18

mapfile -t wanted < <(grep -v '^\s*#' debian-packages.txt | grep -v '^\s*$')

node_major() {
    command -v node >/dev/null 2>&1 || { echo 0; return; }
    local version
    version=$(node --version 2>/dev/null || echo v0)
    version=${version#v}
    echo "${version%%.*}"
}
(( $(node_major) >= node_major_needed )) || wanted+=(nodejs)

missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
# Another apt or dpkg run holds the package database: wait for it rather than fail.
apt_options=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
echo "Installing: ${missing[*]}"
if ! $sudo apt-get "${apt_options[@]}" update -qq; then
    echo "install-deps: the package lists could not be fetched. The first run needs the Debian" >&2
    echo "package registry (network access to the configured apt sources) to install:" >&2
    echo "  ${missing[*]}" >&2
    exit 1
fi
DEBIAN_FRONTEND=noninteractive $sudo apt-get "${apt_options[@]}" install -y -qq \
    --no-install-recommends "${missing[@]}"

if (( $(node_major) < node_major_needed )); then
    echo "install-deps: Node.js $node_major_needed or newer is needed; this system's package" >&2
    echo "gives $(node --version 2>/dev/null || echo none). Install a newer Node.js and run again." >&2
    exit 1
fi
