#!/usr/bin/env bash
# Makes the disk image a release ships: the signed Tarnwick.app is notarised and its ticket stapled, put in a disk
# image beside a link to /Applications, the image itself signed with the same Developer ID identity, notarised and
# stapled, and finally assessed by Gatekeeper as a downloaded image would be. Both tickets are stapled, so the image
# and the app copied out of it open on a Mac that is offline.
#
#   TARNWICK_CODESIGN_IDENTITY="Developer ID Application: <name> (<team id>)" \
#   TARNWICK_NOTARY_PROFILE=tarnwick-notary scripts/release_macos.sh build/src/Tarnwick.app dist/Tarnwick-1.2.0.dmg
#
# The bundle must be built for release (a Developer ID identity and TARNWICK_CODESIGN_HARDENED_RUNTIME=ON). Notary
# credentials as for scripts/notarize_macos.sh (a keychain profile, or an App Store Connect API key).
set -euo pipefail

usage() {
  echo "usage: $0 <Tarnwick.app> <output.dmg>" >&2
  exit 2
}

[ $# -eq 2 ] || usage
app=${1%/}
image=$2
here=$(cd "$(dirname "$0")" && pwd -P)
[ -d "$app" ] || { echo "release: $app is not a bundle" >&2; exit 2; }
case "$image" in *.dmg) ;; *) usage ;; esac

identity=${TARNWICK_CODESIGN_IDENTITY:-}
# Gatekeeper accepts a downloaded image only with a Developer ID Application signature, which names its team.
if [[ ! "$identity" =~ ^Developer\ ID\ Application:\ .+\ \([A-Z0-9]{10}\)$ ]]; then
  echo "release: TARNWICK_CODESIGN_IDENTITY must name a Developer ID Application identity" \
       "(\"Developer ID Application: <name> (<team id>)\")" >&2
  exit 2
fi

# The bundle first, so that the copy inside the image carries its own ticket.
"$here/notarize_macos.sh" "$app"

staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
ditto "$app" "$staging/Tarnwick.app"
ln -s /Applications "$staging/Applications"
mkdir -p "$(dirname "$image")"
hdiutil create -volname Tarnwick -srcfolder "$staging" -ov -format UDZO "$image"

codesign --force --sign "$identity" --timestamp "$image"
"$here/notarize_macos.sh" "$image"
spctl --assess --type open --context context:primary-signature --verbose "$image"
echo "release: $image is signed, notarised and stapled"
