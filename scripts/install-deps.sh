#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Morvik need. Run as root.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config python3 git ca-certificates
  openssl  # the certificates of the Windows TLS test's peer (base/http_tls_windows_peer.py)
  libsqlite3-dev libcurl4-openssl-dev libsodium-dev nlohmann-json3-dev libfmt-dev libspdlog-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11 libsecret-tools
  clang-19 libclang-rt-19-dev lld-19 llvm-19 clang-format
  chromium
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libbrotli-dev brotli
  xvfb xauth dunst fonts-nanum webkit2gtk-driver imagemagick minisign trayer
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 dpkg-dev tcl
  trayer x11-utils
)

# The page tests need Node.js with npm, and the HTTP/2 peer of an order connection's test needs
# Node.js; the build machines come with it, a bare system gets Debian's.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
