#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the runtime need.
# Idempotent and quiet when everything is already present; works as root or through sudo.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ pkg-config python3
  libsdl2-dev libimgui-dev libfmt-dev libshaderc-dev glslang-dev spirv-tools
  libzstd-dev libxxhash-dev libzydis-dev libxbyak-dev libstb-dev
  libavcodec-dev libavutil-dev libswresample-dev
  libvulkan-dev vulkan-validationlayers
  libcurl4-openssl-dev nlohmann-json3-dev libdw-dev systemtap-sdt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev llvm-14
  xvfb xauth xfonts-base lame ffmpeg libgl-dev
)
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
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
if ! grep -rqs -- "${codename}-backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
  uri=""
  keyring=""
  deb822=/etc/apt/sources.list.d/debian.sources
  if [ -f "$deb822" ]; then
    # The first stanza whose suites include the release itself (not -security or -updates).
    read -r uri keyring < <(awk -v rel="$codename" '
      function flush() { if (!done && has && uri != "") { print uri, key; done = 1 } uri = ""; key = ""; has = 0 }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]*#/ { next }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "signed-by:" { key = $2 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == rel) has = 1 }
      END { flush() }' "$deb822") || true
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    # A one-line entry: "deb [options] URI release components".
    read -r uri keyring < <(awk -v rel="$codename" '
      $1 == "deb" {
        key = ""; i = 2
        if ($2 ~ /^\[/) {
          for (; i <= NF; i++) {
            if ($i ~ /signed-by=/) { key = $i; sub(/.*signed-by=/, "", key); sub(/\]$/, "", key) }
            if ($i ~ /\]$/) { i++; break }
          }
        }
        if ($(i + 1) == rel) { print $i, key; exit }
      }' /etc/apt/sources.list) || true
  fi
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
