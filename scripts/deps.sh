#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; quick when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang-16 libclang-rt-16-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev libargon2-dev libssl-dev libicu-dev libsqlite3-dev libfmt-dev libexpat1-dev
  nlohmann-json3-dev python3 python3-zxcvbn
  oathtool python3-mnemonic qrencode libqrencode-dev libzxing-dev libpng-dev libjpeg-dev
  libcurl4-openssl-dev curl libcpp-httplib-dev minisign
  qpdf poppler-utils zbar-tools bindfs fuse3
  libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev libfido2-dev
  dbus dbus-bin gnome-keyring python3-dbusmock python3-dbus python3-gi xvfb xauth webkit2gtk-driver xclip
  chromium
)

# One query for all: a query per package took two seconds at the start of every build.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | awk '/ install ok installed$/ {print $1}' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qxF -- "$p" <<<"$installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
