# shellcheck shell=bash
# Debian packages the project needs, and an installer that does nothing when they are present.
# Sourced by tools/test, tools/demo, tools/console and .ci/run.

# What building, testing and running the demo need on the machine itself.
# shellcheck disable=SC2034 # used by the scripts that source this file
CAR_BASE_PACKAGES=(cmake make g++ libmosquitto-dev libcjson-dev libcurl4-openssl-dev mosquitto
                   mosquitto-clients libgtest-dev libsystemd-dev pkg-config openssl)

# The clustered broker of the cluster tests and the fleet benchmark: ejabberd's MQTT module
# (two nodes on loopback, started by tests/support/ejabberd-cluster, which picks ports with python3).
# shellcheck disable=SC2034
CAR_CLUSTER_PACKAGES=(ejabberd python3)

# Fleet history: Prometheus (with promtool) and Alertmanager (with amtool), for the history
# tests, tools/console --history and bench/history.
# shellcheck disable=SC2034
CAR_HISTORY_PACKAGES=(prometheus prometheus-alertmanager)

# The deployment test's operator side: certutil, which puts the fleet's CA into the browser's
# certificate store as README's operator steps do.
# shellcheck disable=SC2034
CAR_DEPLOY_PACKAGES=(libnss3-tools)

# The network test bed of the link tests and the network benchmark (tests/harness/harness_netbed):
# namespaces and veth pairs, nftables for cuts and loss, vde2's wirefilter for delay and jitter.
# shellcheck disable=SC2034
CAR_NETWORK_PACKAGES=(iproute2 nftables vde2)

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

# car_npm_ci DIR [NPM_OPTION...]: installs the packages of the node project DIR exactly as its
# package-lock.json pins them, without running any package's install scripts; nothing when they
# were installed from this same lockfile already.
car_npm_ci() {
    local dir=$1 stamp=$1/node_modules/.car-package-lock.json
    shift
    if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp"; then return 0; fi
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund "$@")
    cp "$dir/package-lock.json" "$stamp"
}

# The repository these scripts belong to.
car_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# car_chromium: prints the browser the console's tests drive: $CAR_CHROMIUM, else Debian's
# chromium.
car_chromium() {
    if [ -n "${CAR_CHROMIUM:-}" ]; then
        [ -x "$CAR_CHROMIUM" ] && { echo "$CAR_CHROMIUM"; return 0; }
        echo "CAR_CHROMIUM=$CAR_CHROMIUM is not an executable" >&2
        return 1
    fi
    command -v chromium
}

# car_install_console_packages: what the operator console needs beside the base packages:
# node and npm (the page's MQTT library, the bridge of the simulated fleet, the browser tests)
# and Debian's chromium (the browser tests).
car_install_console_packages() {
    car_install_node
    car_chromium >/dev/null 2>&1 || car_install_packages chromium
}

# car_console_npm BUILD_DIR: the console's npm packages, as pinned by web/console's lockfile, in
# BUILD_DIR/console/npm/node_modules (the source tree stays clean); npm runs only when the
# lockfile changed.
car_console_npm() {
    local src=$car_root/web/console dir=$1/console/npm
    mkdir -p "$dir"
    cp "$src/package.json" "$src/package-lock.json" "$dir/"
    car_npm_ci "$dir"
}

# car_exporter_npm BUILD_DIR: car-exporter's npm packages, as pinned by tools/exporter's lockfile,
# in BUILD_DIR/exporter/npm/node_modules (run it with NODE_PATH there).
car_exporter_npm() {
    local src=$car_root/tools/exporter dir=$1/exporter/npm
    mkdir -p "$dir"
    cp "$src/package.json" "$src/package-lock.json" "$dir/"
    car_npm_ci "$dir"
}

# car_console_page_npm BUILD_DIR: only what the page itself needs (the MQTT and charting libraries, no test
# packages), as pinned by web/console's lockfile, in BUILD_DIR/console/page-npm/node_modules.
car_console_page_npm() {
    local src=$car_root/web/console dir=$1/console/page-npm
    mkdir -p "$dir"
    cp "$src/package.json" "$src/package-lock.json" "$dir/"
    car_npm_ci "$dir" --omit=dev
}

# car_console_www BUILD_DIR DEST [NPM_DIR]: the console's folder (what tools/console's broker
# serves, or an operator opens): the page's files and the browser builds of the MQTT library and
# of the charting library (uPlot's script and style sheet), from NPM_DIR (by default
# BUILD_DIR/console/npm).
car_console_www() {
    local src=$car_root/web/console dest=$2 npm=${3:-$1/console/npm} f
    mkdir -p "$dest"
    for f in "$src"/*.html "$src"/*.css "$src"/*.js; do cp "$f" "$dest/"; done
    cp "$npm/node_modules/mqtt/dist/mqtt.min.js" "$dest/mqtt.min.js"
    cp "$npm/node_modules/uplot/dist/uPlot.iife.min.js" "$dest/uPlot.iife.min.js"
    cp "$npm/node_modules/uplot/dist/uPlot.min.css" "$dest/uPlot.min.css"
    chmod -R a+rX "$dest"
}
