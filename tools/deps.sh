# shellcheck shell=bash
# Debian packages the project needs, and an installer that does nothing when they are present.
# Sourced by tools/test, tools/demo and .ci/run.

# What building, testing and running the demo need on the machine itself.
# shellcheck disable=SC2034 # used by the scripts that source this file
CAR_BASE_PACKAGES=(cmake make g++ libmosquitto-dev libcjson-dev libcurl4-openssl-dev mosquitto
                   mosquitto-clients libgtest-dev libsystemd-dev pkg-config openssl)

car_apt_updated=0

# car_missing_packages PKG...: prints those not installed. A plain name means the machine's own
# architecture (or an "all" package); foo:arm64 names another one.
car_missing_packages() {
    local p name arch native
    native=$(dpkg --print-architecture)
    for p in "$@"; do
        name=${p%%:*}
        arch=$native
        [ "$name" = "$p" ] || arch=${p#*:}
        dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$name" 2>/dev/null |
            grep -Eqx "($arch|all) installed" || printf '%s\n' "$p"
    done
}

# car_apt_update: runs apt-get update once per process.
car_apt_update() {
    [ "$car_apt_updated" = 1 ] && return 0
    DEBIAN_FRONTEND=noninteractive apt-get update -q
    car_apt_updated=1
}

# car_install_packages PKG...: installs whatever is missing; a prepared machine costs a few
# dpkg-query calls and no apt-get run.
car_install_packages() {
    local missing
    missing=$(car_missing_packages "$@" | tr '\n' ' ')
    [ -n "$missing" ] || return 0
    if [ "$(id -u)" != 0 ]; then
        echo "missing Debian packages (run as root to install them): $missing" >&2
        return 1
    fi
    echo "installing: $missing"
    car_apt_update
    # shellcheck disable=SC2086 # one package name per word
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
}

# car_install_node: node and npm, for the protocol document's checks (docs/protocol). A machine
# that has both already (from Debian or another node distribution) is left as it is.
car_install_node() {
    if command -v node >/dev/null && command -v npm >/dev/null; then return 0; fi
    car_install_packages nodejs npm
}

# car_npm_ci DIR: installs the packages of the node project DIR exactly as its package-lock.json
# pins them, without running any package's install scripts; nothing when they were installed
# from this same lockfile already.
car_npm_ci() {
    local dir=$1 stamp=$1/node_modules/.car-package-lock.json
    if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp"; then return 0; fi
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund)
    cp "$dir/package-lock.json" "$stamp"
}
