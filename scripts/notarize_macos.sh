#!/usr/bin/env bash
# Notarises a signed Tarnwick.app (or a disk image or installer package holding it) with Apple's notary service and
# staples the ticket to it, so that Gatekeeper opens it on a Mac that is offline or has never seen it.
#
#   scripts/notarize_macos.sh build/src/Tarnwick.app
#
# The item must be signed with a Developer ID Application identity, the hardened runtime and a secure timestamp
# (TARNWICK_CODESIGN_HARDENED_RUNTIME=ON); the service refuses anything else.
#
# Credentials, never on the command line or in a file of this project:
#   TARNWICK_NOTARY_PROFILE   the name of a keychain profile made once with
#                             `xcrun notarytool store-credentials <name>` (which asks for the password itself), or
#   TARNWICK_NOTARY_KEY, TARNWICK_NOTARY_KEY_ID, TARNWICK_NOTARY_ISSUER
#                             an App Store Connect API key: the path of its .p8 file, its key ID and its issuer ID.
set -euo pipefail

usage() {
  echo "usage: $0 <Tarnwick.app | image.dmg | package.pkg>" >&2
  exit 2
}

[ $# -eq 1 ] || usage
target=${1%/}
[ -e "$target" ] || { echo "notarize: $target does not exist" >&2; exit 2; }
# A bundle named through its inside (the build passes <bundle>/Contents/MacOS/../..) is named by its own path.
if [ -d "$target" ]; then target=$(cd "$target" && pwd -P); fi

credentials=()
if [ -n "${TARNWICK_NOTARY_PROFILE:-}" ]; then
  credentials=(--keychain-profile "$TARNWICK_NOTARY_PROFILE")
elif [ -n "${TARNWICK_NOTARY_KEY:-}" ] && [ -n "${TARNWICK_NOTARY_KEY_ID:-}" ] && [ -n "${TARNWICK_NOTARY_ISSUER:-}" ]; then
  credentials=(--key "$TARNWICK_NOTARY_KEY" --key-id "$TARNWICK_NOTARY_KEY_ID" --issuer "$TARNWICK_NOTARY_ISSUER")
else
  echo "notarize: no credentials: set TARNWICK_NOTARY_PROFILE (a profile stored with 'xcrun notarytool" \
       "store-credentials'), or TARNWICK_NOTARY_KEY, TARNWICK_NOTARY_KEY_ID and TARNWICK_NOTARY_ISSUER" >&2
  exit 2
fi

# The service takes a zip, a disk image or a package; a bundle is sent as a zip that keeps its folder and its
# extended attributes (ditto, not zip, which would break the signature), and the ticket is stapled to the bundle.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
case "$target" in
  *.app)
    upload="$scratch/$(basename "$target" .app).zip"
    ditto -c -k --keepParent "$target" "$upload"
    ;;
  *.dmg | *.pkg)
    upload=$target
    ;;
  *)
    usage
    ;;
esac

# One field of notarytool's JSON answer (a flat object of strings).
json_field() {
  sed -n "s/.*\"$1\" *: *\"\\([^\"]*\\)\".*/\\1/p" <<<"$2" | head -n 1
}

echo "notarize: submitting $upload and waiting for the verdict"
answer=$(xcrun notarytool submit "$upload" "${credentials[@]}" --wait --output-format json) || true
status=$(json_field status "$answer")
submission=$(json_field id "$answer")
if [ "$status" != "Accepted" ]; then
  echo "notarize: the notary service answered '${status:-nothing}' for $target" >&2
  if [ -n "$submission" ]; then
    echo "notarize: its log of submission $submission:" >&2
    xcrun notarytool log "$submission" "${credentials[@]}" >&2 || true
  else
    echo "$answer" >&2
  fi
  exit 1
fi

xcrun stapler staple "$target"
xcrun stapler validate "$target"
echo "notarize: $target is notarised (submission $submission) and its ticket stapled"
