#!/usr/bin/env bash
# Installs every Debian package that the build, the studio and its tests need.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  nlohmann-json3-dev libfmt-dev libssl-dev libsecret-1-dev libglib2.0-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev libcurl4-openssl-dev libasio-dev libcli11-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev libxcb1-dev
  libx11-dev libxrandr-dev libxcomposite-dev libxdamage-dev libxfixes-dev libxext-dev
  # the page cost bench types through XTest
  libxtst-dev
  libpulse-dev libswscale-dev libavutil-dev libavformat-dev libavcodec-dev
  # the runtime commands of ffmpeg's sound chain (its "azmq" receiver)
  libzmq3-dev
  # real parts the studio drives and the tests start
  ffmpeg nginx-light libnginx-mod-rtmp
  xvfb x11-utils xdotool x11-xserver-utils
  pulseaudio pulseaudio-utils sox
  dbus dbus-x11 gnome-keyring libsecret-tools
  chromium nodejs
  imagemagick
  # the architecture map's check (scripts/architecture-map.py)
  python3
  # the load the live tests and benches are also run beside
  stress-ng
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The page tests drive Debian's chromium through playwright-core (tests/page/, from its lock
# file); npm must never fetch a browser of its own.
install_page_test_packages() {
  # Some nodejs builds bring npm along; Debian's own nodejs needs its npm package beside it.
  if ! command -v npm >/dev/null 2>&1; then
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends npm
  fi
  local stamp=tests/page/node_modules/.installed-from-lock
  if [ -d tests/page/node_modules/playwright-core ] && cmp -s tests/page/package-lock.json "$stamp"; then
    return
  fi
  echo "install-deps: npm ci in tests/page"
  (cd tests/page && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp tests/page/package-lock.json "$stamp"
}

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  cd "$(dirname "$0")/.." && install_page_test_packages
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
cd "$(dirname "$0")/.." && install_page_test_packages
