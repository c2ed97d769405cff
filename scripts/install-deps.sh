#!/usr/bin/env bash
# Installs what Tarnwick needs to build, run and test. Idempotent: only missing packages are installed.
#   scripts/install-deps.sh           build + run dependencies
#   scripts/install-deps.sh --test    also everything the test suites need (Xvfb, PulseAudio, Chromium, ...)
set -euo pipefail

want_tests=0
[ "${1:-}" = "--test" ] && want_tests=1

if [ "$(uname -s)" = "Darwin" ]; then
  formulae=(cmake ninja pkg-config asio nlohmann-json spdlog fmt openssl curl portaudio opus libopusenc flac opusfile
    googletest google-benchmark)
  if command -v brew >/dev/null 2>&1; then
    brew install "${formulae[@]}"
  else
    echo "Homebrew is needed on macOS. Install it, then run: brew install ${formulae[*]}"
    exit 1
  fi
  exit 0
fi

build_pkgs=(
  build-essential g++ cmake ninja-build make pkg-config git ccache
  libasio-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libssl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  portaudio19-dev libasound2-dev
  # Cloud clips: Ogg Opus encoded while recording, FLAC when an engine refuses Opus; the unit tests read Ogg Opus
  # back with opusfile.
  libopus-dev libopusenc-dev libflac-dev libopusfile-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  fonts-noto-color-emoji
  libx11-dev libxi-dev libxtst-dev
  python3 python3-venv
  # Paste in a Wayland session: the clipboard for native applications and the virtual-keyboard paste keys.
  wl-clipboard wtype
  # The Debian package: CPack finds the binaries with file and their libraries' packages with dpkg-shlibdeps.
  file dpkg-dev
)
test_pkgs=(
  xvfb x11-utils xauth python3-gi gir1.2-gtk-3.0
  pulseaudio pulseaudio-utils espeak-ng sox
  # Decoders for the clips the stand-in engines receive.
  opus-tools flac
  python3-pocketsphinx pocketsphinx-en-us
  chromium
  curl wrk nginx-light
  clang libclang-rt-14-dev
  clang-16 libc++-16-dev libc++abi-16-dev
  imagemagick
  gnustep-base-common libgnustep-gui-dev gobjc
  dbus-x11 at-spi2-core dbus-daemon libglib2.0-bin
  gir1.2-webkit2-4.1
  dpkg-dev desktop-file-utils appstream binutils
  gir1.2-atspi-2.0
  # The paste matrix: real terminals, a Qt field, Firefox ESR, a window manager and keyboard layouts to switch to.
  xterm rxvt-unicode stterm xfce4-terminal kitty python3-pyqt5 firefox-esr openbox x11-xkb-utils xkb-data
  # Wayland paste suites: a headless compositor, a native terminal, and setpriv to run the compositor unprivileged;
  # XWayland for Tarnwick's own window there, and xhost to let the test's user into it.
  sway foot util-linux xwayland x11-xserver-utils
  # The kept clipboard: another program that copies text and images, and reads them back.
  xclip
  # The GNOME Wayland suite: a headless mutter with XWayland on a private session bus, a stand-in portal in
  # python3-gi, gdbus to reach it, xwininfo (x11-utils) to see Tarnwick's window.
  mutter
)

pkgs=("${build_pkgs[@]}")
if [ "$want_tests" = 1 ]; then
  pkgs+=("${test_pkgs[@]}")
  # Node.js may come from elsewhere than Debian (with its own npm); only add Debian's when none is there.
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then pkgs+=(nodejs npm); fi
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
