#!/usr/bin/env bash
# A signed release, with a throwaway code-signing CA and publisher made here:
# keys that cannot sign stop scripts/release with their message before it
# writes anything; a good one signs every image of the archive, each
# verifies against the CA, SHA256SUMS hold over the signed files, a second
# run gives the same archive, and the consumers release_check.sh built run
# against the signed trees under Wine. Its releases go to build/release/dist.
#   sign_check.sh SOURCE_DIR (after release_check.sh)
set -euo pipefail
src=$1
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
for who in publisher server; do
  ssl req -new -newkey rsa:2048 -nodes -keyout "$keys/$who.key" -out "$keys/$who.csr" \
    -subj "/CN=spybridge test $who" -config "$keys/openssl.cnf"
  ssl x509 -req -in "$keys/$who.csr" -CA "$keys/ca.pem" -CAkey "$keys/ca.key" -set_serial "0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' ')" \
    -days 30 -out "$keys/$who.pem" -extfile "$keys/openssl.cnf" -extensions "$who"
  cat "$keys/$who.pem" "$keys/ca.pem" >"$keys/$who-chain.pem"
done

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
)
for row in "${bad[@]}"; do
  IFS='|' read -r cert key want <<<"$row"
  if msg=$(SPYBRIDGE_SIGN_CERT=$cert SPYBRIDGE_SIGN_KEY=$key bash scripts/release 2>&1 >/dev/null); then
    echo "signing: a release with $(basename "$cert") and $(basename "$key") went through"; exit 1
  fi
  grep -q "$want" <<<"$msg" || { echo "signing: expected '$want', got: $msg"; exit 1; }
  echo "signing: refused $(basename "$cert") with $(basename "$key"): ${msg#release: }"
done
[ "$before" = "$(ls -l --time-style=full-iso "$SPYBRIDGE_DIST" build/release 2>/dev/null || true)" ] ||
  { echo "signing: a refused release wrote files"; exit 1; }

sign() { SPYBRIDGE_SIGN_CERT="$keys/publisher-chain.pem" SPYBRIDGE_SIGN_KEY="$keys/publisher.key" bash scripts/release 2>/dev/null | head -1; }
archive=$(sign)
[ -f "$archive" ] || { echo "signing: the signed release failed"; exit 1; }
cp "$archive" "$keys/first.zip"
cmp "$keys/first.zip" "$(sign)" || { echo "signing: two signed runs gave different archives"; exit 1; }
echo "signing: two signed runs gave the same archive"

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
  images=$((images + 1))
done < <(find "$top" -type f \( -name '*.dll' -o -name '*.exe' \) | LC_ALL=C sort)
echo "signing: $images images verify against the test CA; SHA256SUMS hold over the signed files"
for tree in "$top"/x86-* "$top"/x64-*; do
  arch=${tree##*/}
  arch=${arch%%-*}
  echo "signing: consumers of $(basename "$tree")"
  bash "$src/tests/check_tree.sh" "$tree" "$src" "$arch" "$src/build/release/check/$(basename "$tree")" run |
    sed 's/^/  /'
done
