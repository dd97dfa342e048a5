# Shared by scripts/run and scripts/test: installs the Debian packages that are
# missing and builds the project. Sourced, not run.

KEELSTART_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Build and run-time packages. Wine is not among them (KEELSTART_WINE_PACKAGES
# is): the launcher starts the game through Wine when it finds it, and says so
# when it does not. The MinGW-w64 compilers build the start helpers, the small
# Windows programs (32-bit and 64-bit) that start the game inside Wine.
KEELSTART_PACKAGES=(
    build-essential cmake pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev
    libpcre2-dev libxml2-dev
    fonts-dejavu-core fonts-dejavu-extra
    qt6-translations-l10n # Qt's own texts (the folder picker) in German
    gcc-mingw-w64-x86-64-win32 gcc-mingw-w64-i686-win32
    libminiupnpc-dev
)

# Wine, for scripts/run and the tests: its 64-bit part from Debian's amd64
# archive. Its 32-bit half, which the game needs, comes from the i386
# architecture (keelstart_install_32bit_wine).
KEELSTART_WINE_PACKAGES=(wine wine64)

# Only the tests need these: the start tests run the launcher on a virtual X
# display and press its Start button there (the close tests also close it as a
# window manager does, over xcb); tst_desktop validates the desktop
# entry and the metainfo (appstreamcli and appstream-util), reads the
# window's WM_CLASS and checks the manual page with man (man-db). The start tests under
# real Wine need Wine (KEELSTART_WINE_PACKAGES, and its 32-bit half where the
# kernel runs 32-bit programs: keelstart_install_32bit_wine); their 32-bit
# stand-in game is built with the i686 compiler of KEELSTART_PACKAGES, which
# builds the 32-bit start helper. The router tests and scripts/bench-router
# run Debian's miniupnpd (KEELSTART_ROUTER_PACKAGES: the nftables build, only
# the daemon, no service, configuration or debconf question; they start their
# own instances inside network namespaces) with nft and ip (iproute2), and
# compare with the upnpc and natpmpc clients; the LAN search tests build a LAN
# of their own out of network namespaces with ip.
# tst_accessibility and tst_startwait_a11y read the launcher through AT-SPI, as a screen reader does
# (the latter while a start waits for Wine), on a virtual X display and session buses of their own
# (Debian's python3 with the AT-SPI bindings): KEELSTART_A11Y_PACKAGES, which scripts/bench-startwait takes too.
KEELSTART_ROUTER_PACKAGES=(miniupnpd-nftables miniupnpc natpmpc nftables iproute2)
KEELSTART_A11Y_PACKAGES=(xvfb xdotool dbus-daemon at-spi2-core python3-pyatspi gir1.2-atspi-2.0)
KEELSTART_TEST_PACKAGES=(xauth x11-utils desktop-file-utils appstream appstream-util
                         "${KEELSTART_WINE_PACKAGES[@]}" libxcb1-dev
                         man-db "${KEELSTART_ROUTER_PACKAGES[@]}"
                         "${KEELSTART_A11Y_PACKAGES[@]}")

# scripts/package: dpkg-buildpackage (dpkg-dev) with debhelper builds the
# package from debian/; its Build-Depends are the build's part of
# KEELSTART_PACKAGES (both MinGW-w64 compilers among them) and debhelper.
# scripts/package-test checks the package with lintian and the manual page
# with man (man-db).
KEELSTART_PACKAGE_PACKAGES=(dpkg-dev debhelper lintian man-db)

# scripts/icons renders the SVG icon to the PNGs kept in the repository;
# scripts/screenshot photographs the window on Xvfb.
KEELSTART_ICON_PACKAGES=(librsvg2-bin imagemagick)
KEELSTART_SCREENSHOT_PACKAGES=(xvfb xauth xdotool imagemagick)

# Another apt or dpkg at work holds the lock: apt waits up to 15 minutes for
# it, as a person would, instead of failing at once.
KEELSTART_APT_LOCK=(-o DPkg::Lock::Timeout=900)

# Root runs the system's package tools itself, anyone else through sudo.
KEELSTART_SUDO=()
if [ "$(id -u)" -ne 0 ]; then
    KEELSTART_SUDO=(sudo)
fi

# keelstart_missing_packages PACKAGE...: prints those of the packages that are
# not installed, one a line (nothing when all are). Only asks dpkg.
keelstart_missing_packages() {
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            printf '%s\n' "$p"
        fi
    done
}

keelstart_install_packages() {
    local missing=()
    mapfile -t missing < <(keelstart_missing_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    "${KEELSTART_SUDO[@]}" apt-get "${KEELSTART_APT_LOCK[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive "${KEELSTART_SUDO[@]}" apt-get "${KEELSTART_APT_LOCK[@]}" install -y -qq --no-install-recommends "${missing[@]}"
}

# Whether this kernel runs 32-bit x86 programs (CONFIG_IA32_EMULATION, and not
# switched off): a tiny static i386 program that only exits with code 42 is
# written and run. It needs nothing installed.
keelstart_runs_32bit() {
    local probe status=0
    probe="$(mktemp "${TMPDIR:-/tmp}/keelstart-probe32.XXXXXX")" || return 1
    # ELF header, one program header, and: mov eax,1; mov ebx,42; int 0x80.
    printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' >"$probe"
    chmod +x "$probe"
    "$probe" 2>/dev/null || status=$?
    rm -f "$probe"
    [ "$status" -eq 42 ]
}

# Anno 1503 is a 32-bit Windows program, so Wine needs its 32-bit half
# (wine32:i386) and the 32-bit OpenGL driver. Where the kernel runs 32-bit
# programs they are installed, and what that changes on the system is said
# first. Where it does not, they are left out: Debian's wine with wine32 would
# then fail for every program, and Keelstart names the cause at each start.
keelstart_install_32bit_wine() {
    if ! keelstart_runs_32bit; then
        echo "This kernel runs no 32-bit programs: Wine's 32-bit half (wine32:i386) is left out, and the" \
             "32-bit game cannot run here."
        return 0
    fi
    local packages=(wine32:i386 libgl1:i386 libgl1-mesa-dri:i386)
    [ -z "$(keelstart_missing_packages "${packages[@]}")" ] && return 0
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        echo "Anno 1503 is a 32-bit Windows program. To run it, Wine needs its 32-bit half: this adds the" \
             "i386 architecture to dpkg (dpkg --add-architecture i386), so that apt installs 32-bit packages" \
             "beside this system's own."
        "${KEELSTART_SUDO[@]}" dpkg --add-architecture i386
    fi
    echo "Installing Wine's 32-bit half and the 32-bit OpenGL driver: ${packages[*]}"
    keelstart_install_packages "${packages[@]}"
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
