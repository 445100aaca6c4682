#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the runtime need.
# Idempotent and quiet when everything is already present; works as root or through sudo.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ pkg-config python3
  libsdl2-dev libimgui-dev libfmt-dev libshaderc-dev glslang-dev spirv-tools
  libzstd-dev libxxhash-dev xxhash libzydis-dev libxbyak-dev libstb-dev
  libavcodec-dev libavutil-dev libswresample-dev
  libvulkan-dev vulkan-validationlayers
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev zlib1g-dev openssl libdw-dev systemtap-sdt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsquish-dev python3-pil
  fonts-noto-cjk fonts-dejavu-core python3-fonttools
  clang-14 libclang-rt-14-dev llvm-14
  xvfb xauth xfonts-base lame ffmpeg libgl-dev imagemagick strace xxhash unzip zstd zenity
)
# npm fetches the overlay's fonts. A Node.js installed from outside Debian brings its own npm,
# over which Debian's package would pull in Debian's older nodejs: that one is left alone.
if ! command -v npm >/dev/null; then
  packages+=(npm)
fi
# Lavapipe with Vulkan 1.4 comes from the release's backports; nothing else is taken from there.
backports_packages=(mesa-vulkan-drivers libgl1-mesa-dri)

missing=()
for p in "${packages[@]}" "${backports_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# An older lavapipe from bookworm itself does not count.
if dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null | grep -qv 'bpo'; then
  missing+=(mesa-vulkan-drivers)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

# The backports entry reuses the archive and keyring of the machine's own Debian entry, so a
# mirror configured there is used for backports too.
. "$(dirname "$0")/debian-entry.sh"
if ! grep -rqs -- "${codename}-backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if [ -z "$uri" ]; then
    echo "install-deps: no Debian source entry for ${codename} to derive the backports entry from" >&2
    exit 1
  fi
  {
    echo "Types: deb"
    echo "URIs: ${uri}"
    echo "Suites: ${codename}-backports"
    echo "Components: main"
    if [ -n "$keyring" ]; then echo "Signed-By: ${keyring}"; fi
  } | "${sudo[@]}" tee "/etc/apt/sources.list.d/${codename}-backports.sources" >/dev/null
fi

echo "install-deps: installing ${missing[*]}"
# Third-party sources on a machine may be unreachable; Debian's own lists are what matter.
"${sudo[@]}" apt-get update -qq >/dev/null 2>&1 || true
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
"${sudo[@]}" apt-get install -y -qq --no-install-recommends -t "${codename}-backports" "${backports_packages[@]}" >/dev/null
echo "install-deps: done"
