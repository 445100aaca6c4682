# Sourced by the set-up scripts: finds the machine's own Debian archive entry for its release, so
# that entries derived from it (backports, sources) use the same mirror and keyring and no script
# names a host. Sets `codename`, `uri` and `keyring` (the last may be empty); `uri` is empty when
# no entry for the release exists.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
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
