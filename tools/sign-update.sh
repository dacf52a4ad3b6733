#!/usr/bin/env bash
# Signs a built executable with minisign and writes the release description that the update
# endpoint serves for it.
#
#   tools/sign-update.sh -k SECRET_KEY -v VERSION -u URL [-n NOTES] [-o DESCRIPTION] EXECUTABLE
#
# -k  the minisign secret key (made once with `minisign -G`; kept off the repository)
# -v  the version of the executable, a semantic version such as 1.0.3
# -u  the https URL the executable will be downloaded from
# -n  release notes (optional)
# -o  where to write the description (default: EXECUTABLE.json)
# The signature goes to EXECUTABLE.minisig. minisign asks for the key's password when it has one.
set -euo pipefail

usage() {
    sed -n '5,12p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

key="" version="" url="" notes="" output=""
while getopts "k:v:u:n:o:h" option; do
    case "$option" in
        k) key=$OPTARG ;;
        v) version=$OPTARG ;;
        u) url=$OPTARG ;;
        n) notes=$OPTARG ;;
        o) output=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || usage
executable=$1
[ -n "$output" ] || output="$executable.json"

fail() {
    echo "sign-update: $*" >&2
    exit 1
}
command -v minisign >/dev/null || fail "minisign is not installed (Debian package minisign)"
[ -n "$key" ] || fail "no secret key given (-k)"
[ -f "$key" ] || fail "no secret key at $key"
[ -f "$executable" ] || fail "no file at $executable"
semver='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'
[[ "$version" =~ $semver ]] || fail "the version \`$version\` is not a semantic version such as 1.0.3"
[[ "$url" =~ ^https://.+ ]] || fail "the download URL must be https, not \`$url\`"

signature="$executable.minisig"
minisign -S -s "$key" -m "$executable" -x "$signature" \
    -t "quorvane $version $(basename "$executable")" >&2

python3 - "$version" "$url" "$notes" "$signature" "$output" <<'PY'
import datetime, json, sys
version, url, notes, signature_path, output = sys.argv[1:]
with open(signature_path, encoding="utf-8") as f:
    signature = f.read()
description = {
    "version": version,
    **({"notes": notes} if notes else {}),
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "url": url,
    "signature": signature,
}
with open(output, "w", encoding="utf-8") as f:
    json.dump(description, f, indent=2)
    f.write("\n")
PY
echo "sign-update: wrote $signature and $output" >&2
