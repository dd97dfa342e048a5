# Shared by scripts/run and scripts/test: installs the Debian packages that are
# missing and builds the project. Sourced, not run.

KEELSTART_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Build and run-time packages. Wine is not among them: the launcher starts the
# game through Wine when it finds it, and says so when it does not. The MinGW-w64
# compiler builds the start helper, the small Windows program that starts the
# game inside Wine.
KEELSTART_PACKAGES=(
    build-essential cmake pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev
    libpcre2-dev libxml2-dev
    fonts-dejavu-core fonts-dejavu-extra
    qt6-translations-l10n # Qt's own texts (the folder picker) in German
    gcc-mingw-w64-x86-64-win32
    libminiupnpc-dev
)

# Only the tests need these: the start tests run the launcher on a virtual X
# display and press its Start button there (the close tests also close it as a
# window manager does, over xcb); tst_desktop validates the desktop
# entry and the metainfo, reads the window's WM_CLASS and checks the manual
# page with man (man-db). The start tests under
# real Wine need Wine (64-bit only: never wine32:i386, which these kernels may
# not run and which then breaks every start) and the i686 compiler for the
# 32-bit game. The router tests run Debian's miniupnpd (the nftables build:
# only the daemon, no service, configuration or debconf question; the tests
# start their own instances inside network namespaces) with nft and ip, and
# compare with the upnpc and natpmpc clients.
# tst_accessibility and tst_startwait_a11y read the launcher through AT-SPI, as a screen reader does
# (the latter while a start waits for Wine), on session buses of their own (Debian's python3 with the AT-SPI bindings).
KEELSTART_TEST_PACKAGES=(xvfb xauth xdotool x11-utils desktop-file-utils appstream
                         wine64 wine gcc-mingw-w64-i686-win32 libxcb1-dev
                         man-db miniupnpd-nftables miniupnpc natpmpc nftables iproute2
                         dbus-daemon at-spi2-core python3-pyatspi gir1.2-atspi-2.0)

# scripts/package: CPack's Debian generator finds the libraries' packages with
# dpkg-shlibdeps (dpkg-dev, which also gives the hardening flags) and tells
# executables by file(1). scripts/package-test checks the package with
# lintian and the manual page with man (man-db).
KEELSTART_PACKAGE_PACKAGES=(dpkg-dev file lintian man-db)

# scripts/icons renders the SVG icon to the PNGs kept in the repository;
# scripts/screenshot photographs the window on Xvfb.
KEELSTART_ICON_PACKAGES=(librsvg2-bin imagemagick)
KEELSTART_SCREENSHOT_PACKAGES=(xvfb xauth xdotool imagemagick)

# The LAN search tests build a LAN of their own out of network namespaces
# with ip (iproute2).
KEELSTART_TEST_PACKAGES+=(iproute2)

keelstart_install_packages() {
    local missing=() p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# keelstart_build <build dir> [extra cmake args...]
keelstart_build() {
    local dir="$1"; shift
    cmake -S "$KEELSTART_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    cmake --build "$dir" --parallel "$(nproc)"
}

# Only scripts/bench needs these: Google Benchmark, and Python to print the table.
KEELSTART_BENCH_PACKAGES=(libbenchmark-dev python3)

# Only scripts/fuzz needs these: Debian's clang with its libFuzzer and
# sanitizer runtimes.
KEELSTART_FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)

# The settings tests also need these: they loop-mount an ext4 image with 1 s
# time stamps (mkfs.ext4 from e2fsprogs, and mount).
KEELSTART_TEST_PACKAGES+=(e2fsprogs mount)
