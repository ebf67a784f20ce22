#!/usr/bin/env bash
# A signed release, with a throwaway code-signing CA and publisher made here:
# keys that cannot sign, an expired certificate (also one valid at the
# commit's time), a signing time outside the certificate's validity, a tree
# with changes, a SPYBRIDGE_COMMIT that is not the checkout's, a version
# without its own changelog entry and entries left under "Unreleased" stop
# scripts/release with their message before it writes anything; the
# throwaway-key recipe of docs/releasing.md, run as written, makes a key the
# release accepts, and with a timestamp a key is judged valid now, not at the
# commit's time; a good key, encrypted and given
# its passphrase file, signs every image of the archive, each verifies
# against the CA with a SHA-256 digest and the commercial statement type,
# SHA256SUMS hold over the signed files, the verification recipe of
# docs/releasing.md passes and fails once one byte of any file it covers
# changes, a second run (the same key, unencrypted) gives the same files,
# the sign step run alone refuses an expired key, the sums step run alone
# signs with an intermediate CA's chain that verifies against the root, the
# symbol store holds the signed images, and consumers built against the
# signed trees run under Wine. Its releases
# go to build/release/dist. A tree with changes of
# its own is signed from a clean checkout of its state.
#   sign_check.sh SOURCE_DIR
set -euo pipefail
src=$1
cd "$src"
version=$(sed -n 's/^#define SPYBRIDGE_VERSION "\(.*\)"$/\1/p' include/spybridge.h)
keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT
cat >"$keys/openssl.cnf" <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[publisher]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
CNF
# OpenSSL's own words when it fails, not silence.
ssl() {
  local err
  err=$(openssl "$@" 2>&1 >/dev/null) || { printf '%s\n' "$err"; echo "signing: openssl $1 failed"; exit 1; }
}
ssl req -x509 -new -newkey rsa:2048 -nodes -keyout "$keys/ca.key" -out "$keys/ca.pem" -days 30 \
  -subj "/CN=spybridge test CA" -config "$keys/openssl.cnf" -extensions ca
# The publisher's, a server's, and an expired one (valid through 2020):
# openssl ca sets both dates, on OpenSSL 3.0 and 3.5 alike (3.5 refuses a
# negative -days).
mkdir "$keys/db" && : >"$keys/db/index.txt" && echo 01 >"$keys/db/serial"
cat >>"$keys/openssl.cnf" <<'CNF'
[testca]
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir
default_md = sha256
policy = any
[any]
commonName = supplied
CNF
sed -i "1i dir = $keys/db" "$keys/openssl.cnf"
for who in publisher server expired; do
  ext=$who dates=(-days 30)
  [ "$who" = expired ] && ext=publisher dates=(-startdate 20200101000000Z -enddate 20201231235959Z)
  ssl req -new -newkey rsa:2048 -nodes -keyout "$keys/$who.key" -out "$keys/$who.csr" \
    -subj "/CN=spybridge test $who" -config "$keys/openssl.cnf"
  ssl ca -batch -config "$keys/openssl.cnf" -name testca -cert "$keys/ca.pem" -keyfile "$keys/ca.key" \
    -in "$keys/$who.csr" -out "$keys/$who.pem" -extensions "$ext" "${dates[@]}"
  cat "$keys/$who.pem" "$keys/ca.pem" >"$keys/$who-chain.pem"
done
# A publisher whose certificate an intermediate CA issued, as most are: its
# chain file holds its own certificate and the intermediate's, not the root.
ssl req -new -newkey rsa:2048 -nodes -keyout "$keys/intermediate.key" -out "$keys/intermediate.csr" \
  -subj "/CN=spybridge test intermediate" -config "$keys/openssl.cnf"
ssl ca -batch -config "$keys/openssl.cnf" -name testca -cert "$keys/ca.pem" -keyfile "$keys/ca.key" \
  -in "$keys/intermediate.csr" -out "$keys/intermediate.pem" -extensions ca -days 30
ssl req -new -newkey rsa:2048 -nodes -keyout "$keys/issued.key" -out "$keys/issued.csr" \
  -subj "/CN=spybridge test issued" -config "$keys/openssl.cnf"
ssl ca -batch -config "$keys/openssl.cnf" -name testca -cert "$keys/intermediate.pem" \
  -keyfile "$keys/intermediate.key" -in "$keys/issued.csr" -out "$keys/issued.pem" -extensions publisher -days 30
cat "$keys/issued.pem" "$keys/intermediate.pem" >"$keys/issued-chain.pem"
# Certificates made now postdate the commit, and a signature bears the
# commit's time: the signed runs are dated now, as a release of a commit
# made after the certificate was issued would be.
export SOURCE_DATE_EPOCH=$(date +%s)
# The publisher's key again, encrypted, with its passphrase in a file.
printf 'correct horse\n' >"$keys/pass"
ssl pkey -in "$keys/publisher.key" -aes256 -passout "file:$keys/pass" -out "$keys/publisher-encrypted.key"

# A tree with changes of its own is signed from a clean checkout of its
# state: a publisher release refuses changes. Sources that are no git
# checkout (an archive) name a commit instead, and no tree can be dirty.
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1 || [ "$(git rev-parse --show-toplevel)" != "$src" ]; then
  echo "signing: the sources are no git checkout: the signed runs name SPYBRIDGE_COMMIT=0000000, and a tree with changes cannot be tried"
  export SPYBRIDGE_COMMIT=0000000
elif [ -n "$(git status --porcelain)" ]; then
  snapshot=$(git stash create)
  snapshot=${snapshot:-$(git rev-parse HEAD)}
  clean=$src/build/sign-check-tree
  git worktree remove --force "$clean" 2>/dev/null || rm -rf "$clean"
  git worktree prune
  git worktree add --detach -q "$clean" "$snapshot"
  # Untracked files too, as they stand in the work tree.
  git ls-files --others --exclude-standard -z | xargs -0 -r cp --parents -t "$clean"
  (cd "$clean" && git add -A && git -c user.name=sign-check -c user.email=sign-check@invalid \
     commit -q --no-verify -m "the work tree as it stands" >/dev/null) || true
  trap 'rm -rf "$keys"; git -C "$src" worktree remove --force "$clean" 2>/dev/null || true' EXIT
  echo "signing: the work tree has changes: signing a clean checkout of them"
  src=$clean
  cd "$src"
fi

export SPYBRIDGE_DIST=$src/build/release/dist
# Keys that cannot sign: the message, and nothing written.
mkdir -p "$SPYBRIDGE_DIST"
before=$(ls -l --time-style=full-iso "$SPYBRIDGE_DIST" build/release 2>/dev/null || true)
bad=(
  "$keys/missing.pem|$keys/publisher.key|cannot read the certificate"
  "$keys/publisher-chain.pem|$keys/missing.key|cannot read the private key"
  "$keys/publisher-chain.pem|$keys/server.key|does not belong to the certificate"
  "$keys/server-chain.pem|$keys/server.key|is not for code signing"
  "$keys/publisher-chain.pem|$keys/ca.pem|holds no PEM private key"
  "$keys/publisher-chain.pem|$keys/publisher-encrypted.key|an encrypted key needs SPYBRIDGE_SIGN_PASS_FILE"
  "$keys/expired-chain.pem|$keys/expired.key|has expired"
  # Expired, though valid at the commit's time (June 2020): unsigned by a
  # timestamp, its signatures would not verify.
  "$keys/expired-chain.pem|$keys/expired.key|has expired|SOURCE_DATE_EPOCH=1590969600"
  # A commit time (here, 2000) before the certificate was issued: the
  # message gives the validity, the signing time and the ways out.
  "$keys/publisher-chain.pem|$keys/publisher.key|the signing time 2000-01-01T00:00:00Z (the commit's) is outside the certificate's validity, 20[0-9-]*T[0-9:]*Z to 20[0-9-]*T[0-9:]*Z: use a certificate valid at the commit's time, or sign a later commit|SOURCE_DATE_EPOCH=946684800"
)
[ -n "${SPYBRIDGE_COMMIT:-}" ] ||
  bad+=("$keys/publisher-chain.pem|$keys/publisher.key|uncommitted or untracked changes|untracked"
        # A checkout vouches for its own commit only.
        "$keys/publisher-chain.pem|$keys/publisher.key|SPYBRIDGE_COMMIT=0000000 is not this checkout's commit|SPYBRIDGE_COMMIT=0000000")
for row in "${bad[@]}"; do
  IFS='|' read -r cert key want how <<<"$row"
  env=()
  [ "${how:-}" = untracked ] && touch "$src/sign-check-untracked"
  [[ "${how:-}" == *=* ]] && env=("$how")
  rc=0
  msg=$(env "${env[@]}" SPYBRIDGE_SIGN_CERT=$cert SPYBRIDGE_SIGN_KEY=$key bash scripts/release 2>&1 >/dev/null) || rc=$?
  rm -f "$src/sign-check-untracked"
  [ $rc != 0 ] || { echo "signing: a release with $(basename "$cert") and $(basename "$key") ${how:-} went through"; exit 1; }
  grep -q "$want" <<<"$msg" || { echo "signing: expected '$want', got: $msg"; exit 1; }
  echo "signing: refused $(basename "$cert") with $(basename "$key")${how:+ ($how)}: ${msg#release: }"
done
[ "$before" = "$(ls -l --time-style=full-iso "$SPYBRIDGE_DIST" build/release 2>/dev/null || true)" ] ||
  { echo "signing: a refused release wrote files"; exit 1; }

# A version without its own changelog entry, and one with entries left
# under "Unreleased": each in a clean checkout of its own, so the refusal
# is the changelog's and not the changed tree's.
if [ -z "${SPYBRIDGE_COMMIT:-}" ]; then
  for how in "no entry|has no entry of its own for $version" "unreleased|still holds entries under Unreleased"; do
    IFS='|' read -r what want <<<"$how"
    wt=$src/build/sign-check-changelog
    git worktree remove --force "$wt" 2>/dev/null || rm -rf "$wt"
    git worktree prune
    git worktree add --detach -q "$wt" HEAD
    if [ "$what" = "no entry" ]; then
      sed -i "s/^## $version - /## 0.0.1 - /" "$wt/CHANGELOG.md"
    else
      awk '!done && /^## / { print "## Unreleased\n\n- a change not yet released\n"; done = 1 } { print }' \
        "$src/CHANGELOG.md" >"$wt/CHANGELOG.md"
    fi
    git -C "$wt" -c user.name=sign-check -c user.email=sign-check@invalid commit -q --no-verify -am "$what"
    rc=0
    msg=$(cd "$wt" && SPYBRIDGE_DIST=$wt/build/dist SPYBRIDGE_SIGN_CERT="$keys/publisher-chain.pem" \
          SPYBRIDGE_SIGN_KEY="$keys/publisher.key" bash scripts/release 2>&1 >/dev/null) || rc=$?
    [ -e "$wt/build/dist" ] && ls "$wt/build/dist" | grep -q . && { echo "signing: the refused release wrote files"; exit 1; }
    git worktree remove --force "$wt"
    [ $rc != 0 ] && grep -q "$want" <<<"$msg" || { echo "signing: a changelog with $what: expected '$want', got: $msg"; exit 1; }
    echo "signing: refused a changelog with $what: ${msg#release: }"
  done
fi

# The documents' recipes, run as they are written.
recipe() {
  awk -v want="<!-- recipe: $1 -->" '$0 == want { on = 1; next } on && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$src/docs/releasing.md"
}
mkdir "$keys/throwaway"
(cd "$keys/throwaway" && bash -euo pipefail -c "$(recipe throwaway-key)" >"$keys/throwaway.log" 2>&1) ||
  { cat "$keys/throwaway.log"; echo "signing: the throwaway-key recipe of docs/releasing.md failed"; exit 1; }
SPYBRIDGE_SIGN_CERT=$keys/throwaway/cert.pem SPYBRIDGE_SIGN_KEY=$keys/throwaway/key.pem \
  bash scripts/release-steps/key-check || { echo "signing: the throwaway key of docs/releasing.md is refused"; exit 1; }
echo "signing: the throwaway-key recipe of docs/releasing.md makes a key a release accepts"
# With a timestamp the signature bears the time of signing, not the commit's:
# a certificate valid now signs a commit made before it was issued.
SOURCE_DATE_EPOCH=946684800 SPYBRIDGE_SIGN_TIMESTAMP_URL=http://timestamp.invalid \
  SPYBRIDGE_SIGN_CERT=$keys/publisher-chain.pem SPYBRIDGE_SIGN_KEY=$keys/publisher.key \
  bash scripts/release-steps/key-check ||
  { echo "signing: with a timestamp, a certificate valid now is refused for a commit of 2000"; exit 1; }
echo "signing: with a timestamp, validity is checked now, not at the commit's time"

# Once with the encrypted key and its passphrase file, once with the same key
# in the clear: the same files and the same detached signature.
mapfile -t signed < <(SPYBRIDGE_SIGN_CERT="$keys/publisher-chain.pem" SPYBRIDGE_SIGN_KEY="$keys/publisher-encrypted.key" \
  SPYBRIDGE_SIGN_PASS_FILE="$keys/pass" bash scripts/release 2>"$keys/release.log")
[ ${#signed[@]} = 6 ] ||
  { cat "$keys/release.log"; echo "signing: the release with an encrypted key and its passphrase file failed"; exit 1; }
archive=${signed[0]} sums=${signed[4]} p7s=${signed[5]}
[ -f "$archive" ] && [ -f "$p7s" ] || { echo "signing: the signed release wrote no archive or no signature"; exit 1; }
cp "$archive" "$keys/first.zip"
cp "$p7s" "$keys/first.p7s"
mapfile -t again < <(SPYBRIDGE_SIGN_CERT="$keys/publisher-chain.pem" SPYBRIDGE_SIGN_KEY="$keys/publisher.key" \
  bash scripts/release 2>/dev/null)
[ ${#again[@]} = 6 ] && cmp "$keys/first.zip" "${again[0]}" && cmp "$keys/first.p7s" "${again[5]}" ||
  { echo "signing: two signed runs gave different archives or signatures"; exit 1; }
echo "signing: an encrypted key with its passphrase file signs; two signed runs gave the same archive and signature"

# Each signing step run alone, as a publisher runs it again on what the
# release left: sign refuses the expired key itself and leaves the images as
# they were; sums signs with an intermediate's chain a customer can verify
# from the root alone.
stage=build/release/spybridge-$version-windows
before=$(find "$stage" -type f -exec sha256sum {} + | LC_ALL=C sort)
rc=0
msg=$(SPYBRIDGE_SIGN_CERT=$keys/expired-chain.pem SPYBRIDGE_SIGN_KEY=$keys/expired.key \
      bash scripts/release-steps/sign 2>&1 >/dev/null) || rc=$?
[ $rc != 0 ] && grep -q "has expired" <<<"$msg" ||
  { echo "signing: the sign step alone, with an expired certificate: expected a refusal, got: $msg"; exit 1; }
[ "$before" = "$(find "$stage" -type f -exec sha256sum {} + | LC_ALL=C sort)" ] ||
  { echo "signing: the sign step alone changed images with an expired certificate"; exit 1; }
mkdir "$keys/issued-dist"
cp "${signed[@]:0:4}" "$keys/issued-dist/"
SPYBRIDGE_DIST=$keys/issued-dist SPYBRIDGE_SIGN_CERT=$keys/issued-chain.pem SPYBRIDGE_SIGN_KEY=$keys/issued.key \
  bash scripts/release-steps/sums >/dev/null 2>"$keys/sums.log" || { cat "$keys/sums.log"; echo "signing: the sums step alone failed"; exit 1; }
(cd "$keys/issued-dist" && openssl cms -verify -binary -inform DER -purpose any -CAfile "$keys/ca.pem" \
   -in "spybridge-$version.SHA256SUMS.p7s" -content "spybridge-$version.SHA256SUMS" -out /dev/null 2>&1) ||
  { echo "signing: a checksum file signed with an intermediate's chain does not verify against the root"; exit 1; }
echo "signing: the sign step alone refuses an expired certificate; the sums step alone signs with an intermediate's chain that verifies against the root"

# One signature covers every file: the verification recipe passes in a copy
# of dist/, and fails once one byte of any file it covers changes (the
# signed checksum file itself included).
verify() { # FOLDER
  (cd "$1" && bash -euo pipefail -c "$(recipe verify)") >"$keys/verify.log" 2>&1
}
grep -q -- "-in spybridge-$version.SHA256SUMS.p7s" <(recipe verify) ||
  { echo "signing: the verification recipe of docs/releasing.md does not name version $version"; exit 1; }
mkdir "$keys/dist"
cp "${signed[@]}" "$keys/ca.pem" "$keys/dist/"
verify "$keys/dist" || { cat "$keys/verify.log"; echo "signing: the verification recipe fails on the release"; exit 1; }
[ "$(cut -c67- "$sums")" = "$(for f in "${signed[@]:0:4}"; do basename "$f"; done)" ] ||
  { echo "signing: $(basename "$sums") does not list every file the release wrote"; exit 1; }
for f in "${signed[@]:0:5}"; do
  rm -rf "$keys/tampered" && cp -r "$keys/dist" "$keys/tampered"
  t=$keys/tampered/$(basename "$f")
  printf '\x5a' | dd of="$t" bs=1 seek=$(( $(stat -c %s "$t") / 2 )) conv=notrunc status=none
  ! cmp -s "$f" "$t" || printf '\xa5' | dd of="$t" bs=1 seek=$(( $(stat -c %s "$t") / 2 )) conv=notrunc status=none
  ! verify "$keys/tampered" || { echo "signing: a changed byte of $(basename "$f") still verifies"; exit 1; }
done
echo "signing: the verification recipe passes, and fails for a changed byte of any of the ${#signed[@]} files"

unpacked=build/release/signed
rm -rf "$unpacked" && mkdir -p "$unpacked"
(cd "$unpacked" && unzip -q "$archive")
top=$(cd "$(ls -d "$unpacked"/spybridge-*-windows)" && pwd)
(cd "$top" && sha256sum --quiet -c SHA256SUMS) || { echo "signing: SHA256SUMS do not hold"; exit 1; }
images=0
while IFS= read -r f; do
  out=$(osslsigncode verify -CAfile "$keys/ca.pem" -in "$f" 2>&1) ||
    { printf '%s\n' "$out"; echo "signing: ${f#"$top"/} does not verify"; exit 1; }
  grep -q "Subject: /CN=spybridge test publisher" <<<"$out" || { echo "signing: ${f#"$top"/} names another signer"; exit 1; }
  grep -q "Message digest algorithm *: SHA256" <<<"$out" || { echo "signing: ${f#"$top"/} is not signed with SHA-256"; exit 1; }
  # The statement type, as a publisher signs (SPC_COMMERCIAL_SP_KEY_PURPOSE_OBJID).
  grep -q "Microsoft Commercial Code Signing purpose" <<<"$out" && ! grep -q "Individual Code Signing" <<<"$out" ||
    { echo "signing: ${f#"$top"/} is not signed with the commercial statement type"; exit 1; }
  images=$((images + 1))
done < <(find "$top" -type f \( -name '*.dll' -o -name '*.exe' \) | LC_ALL=C sort)
echo "signing: $images images verify against the test CA, SHA-256 and commercial; SHA256SUMS hold over the signed files"
# The NuGet package, listed in the signed SHA256SUMS, carries the signed DLLs.
nupkg=${signed[3]}
cmp "$nupkg" "$top/nuget/$(basename "$nupkg")" || { echo "signing: the NuGet package is not the archive's"; exit 1; }
while read -r platform tree; do
  cmp <(unzip -p "$nupkg" "build/native/bin/$platform/spybridge.dll") "$top/$tree/bin/spybridge.dll" ||
    { echo "signing: the NuGet package's $platform DLL is not the signed one"; exit 1; }
done < <("$src/scripts/builds" --where nuget!=- nuget tree)
echo "signing: the NuGet package, in the signed SHA256SUMS, carries the signed DLLs"
# A debugger fetches the image it runs from the symbol store: each image
# stored there is one the archive ships, signed, byte for byte.
store=build/release/signed-symbols
rm -rf "$store" && mkdir -p "$store"
(cd "$store" && unzip -q "${signed[1]}")
shipped=$(find "$top" -type f \( -name '*.dll' -o -name '*.exe' \) -exec sha256sum {} + | cut -c1-64)
stored=0
while IFS= read -r f; do
  grep -qx "$(sha256sum <"$f" | cut -c1-64)" <<<"$shipped" ||
    { echo "signing: ${f#"$store"/} in the symbol store is no image the signed archive ships"; exit 1; }
  stored=$((stored + 1))
done < <(find "$store" -type f \( -name '*.dll' -o -name '*.exe' \) | LC_ALL=C sort)
[ "$stored" -gt 0 ] || { echo "signing: the symbol store holds no image"; exit 1; }
echo "signing: the symbol store's $stored images are the signed ones the archive ships"
# Consumers of its own, built against each signed tree and run under Wine,
# all trees at once.
work=$src/build/sign-check
rm -rf "$work" && mkdir -p "$work"
trees=($("$src/scripts/builds" --where machine!=arm64 tree))
# The project's headless prefix (made where it is new) and its server, up
# before they share it.
bash "$src/scripts/wine-start" 30
pids=()
for tree in "${trees[@]}"; do
  arch=${tree%%-*}
  bash "$src/tests/tree/check_tree.sh" "$top/$tree" "$src" "$arch" "$work/$tree" >"$work/$tree.log" 2>&1 &
  pids+=($!)
done
rc=0
for i in "${!trees[@]}"; do
  wait "${pids[$i]}" || rc=1
  echo "signing: consumers of ${trees[$i]}"
  sed 's/^/  /' "$work/${trees[$i]}.log"
done
[ $rc = 0 ] || { echo "signing: a consumer of a signed tree failed"; exit 1; }
