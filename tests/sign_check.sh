#!/usr/bin/env bash
# A signed release, with a throwaway code-signing CA and publisher made here:
# keys that cannot sign, an expired certificate, a signing time outside the
# certificate's validity, a tree with changes, a version without its own
# changelog entry and entries left under "Unreleased" stop scripts/release
# with their message before it writes anything; a good key, encrypted and given
# its passphrase file, signs every image of the archive, each verifies
# against the CA with a SHA-256 digest and the commercial statement type,
# SHA256SUMS hold over the signed files, the detached signature of the
# archive's SHA256SUMS verifies with openssl cms and fails once one byte of
# them changes, a second run (the same key, unencrypted) gives the same
# archive, and the consumers release_check.sh built run against the signed
# trees under Wine. Its releases go to build/release/dist. A tree with
# changes of its own is signed from a clean checkout of its state.
#   sign_check.sh SOURCE_DIR (after release_check.sh)
set -euo pipefail
src=$1 checked=$1
cd "$src"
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
ssl() { openssl "$@" 2>/dev/null; }
ssl req -x509 -new -newkey rsa:2048 -nodes -keyout "$keys/ca.key" -out "$keys/ca.pem" -days 30 \
  -subj "/CN=spybridge test CA" -config "$keys/openssl.cnf" -extensions ca
# The publisher's, a server's, and an expired one (valid until yesterday).
for who in publisher server expired; do
  ext=$who days=30
  [ "$who" = expired ] && ext=publisher days=-1
  ssl req -new -newkey rsa:2048 -nodes -keyout "$keys/$who.key" -out "$keys/$who.csr" \
    -subj "/CN=spybridge test $who" -config "$keys/openssl.cnf"
  ssl x509 -req -in "$keys/$who.csr" -CA "$keys/ca.pem" -CAkey "$keys/ca.key" -set_serial "0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' ')" \
    -days "$days" -out "$keys/$who.pem" -extfile "$keys/openssl.cnf" -extensions "$ext"
  cat "$keys/$who.pem" "$keys/ca.pem" >"$keys/$who-chain.pem"
done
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
  # A commit time (here, 2000) before the certificate was issued.
  "$keys/publisher-chain.pem|$keys/publisher.key|outside the certificate's validity|SOURCE_DATE_EPOCH=946684800"
)
[ -n "${SPYBRIDGE_COMMIT:-}" ] ||
  bad+=("$keys/publisher-chain.pem|$keys/publisher.key|uncommitted or untracked changes|untracked")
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
  version=$(sed -n 's/^#define SPYBRIDGE_VERSION "\(.*\)"$/\1/p' include/spybridge.h)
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

# Once with the encrypted key and its passphrase file, once with the same key
# in the clear: the same archive and the same detached signature.
mapfile -t signed < <(SPYBRIDGE_SIGN_CERT="$keys/publisher-chain.pem" SPYBRIDGE_SIGN_KEY="$keys/publisher-encrypted.key" \
  SPYBRIDGE_SIGN_PASS_FILE="$keys/pass" bash scripts/release 2>"$keys/release.log")
[ ${#signed[@]} = 5 ] ||
  { cat "$keys/release.log"; echo "signing: the release with an encrypted key and its passphrase file failed"; exit 1; }
archive=${signed[0]} p7s=${signed[4]}
[ -f "$archive" ] && [ -f "$p7s" ] || { echo "signing: the signed release wrote no archive or no signature"; exit 1; }
cp "$archive" "$keys/first.zip"
cp "$p7s" "$keys/first.p7s"
mapfile -t again < <(SPYBRIDGE_SIGN_CERT="$keys/publisher-chain.pem" SPYBRIDGE_SIGN_KEY="$keys/publisher.key" \
  bash scripts/release 2>/dev/null)
[ ${#again[@]} = 5 ] && cmp "$keys/first.zip" "${again[0]}" && cmp "$keys/first.p7s" "${again[4]}" ||
  { echo "signing: two signed runs gave different archives or signatures"; exit 1; }
echo "signing: an encrypted key with its passphrase file signs; two signed runs gave the same archive and signature"

# The detached signature covers every file: it verifies against the CA over
# the archive's own SHA256SUMS, and not once one byte of them changes.
sums=${p7s%.p7s}
cms() { openssl cms -verify -binary -inform DER -in "$p7s" -content "$1" -CAfile "$keys/ca.pem" -purpose any -out /dev/null; }
cms "$sums" 2>/dev/null || { echo "signing: the signature of SHA256SUMS does not verify"; exit 1; }
cmp "$sums" <(unzip -p "$archive" "$(basename "${archive%.zip}")/SHA256SUMS") ||
  { echo "signing: the signed SHA256SUMS are not the archive's"; exit 1; }
sed '1s/^./X/' "$sums" >"$keys/tampered"
! cms "$keys/tampered" 2>/dev/null || { echo "signing: a changed SHA256SUMS still verifies"; exit 1; }
echo "signing: the detached signature of SHA256SUMS verifies, and fails for a changed byte"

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
for row in Win32:x86 x64:x64 ARM64:arm64; do
  cmp <(unzip -p "$nupkg" "build/native/bin/${row%%:*}/spybridge.dll") "$top/${row#*:}-static-clang-cl/bin/spybridge.dll" ||
    { echo "signing: the NuGet package's ${row%%:*} DLL is not the signed one"; exit 1; }
done
echo "signing: the NuGet package, in the signed SHA256SUMS, carries the signed DLLs"
for tree in "$top"/x86-* "$top"/x64-*; do
  arch=${tree##*/}
  arch=${arch%%-*}
  echo "signing: consumers of $(basename "$tree")"
  bash "$src/tests/check_tree.sh" "$tree" "$src" "$arch" "$checked/build/release/check/$(basename "$tree")" run |
    sed 's/^/  /'
done
