#!/usr/bin/env bash
# The release server's TLS identity for the tests: a certificate authority of the tests' own and
# a certificate for 127.0.0.1 that it signed, both valid for a hundred years. The updater trusts
# the authority through its test-only ca_file option; nothing else does. Regenerate with
#   bash lib/updater/tests/data/generate-tls.sh
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
days=36500
openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/ca.key"
openssl req -x509 -new -key "$tmp/ca.key" -sha256 -days "$days" -subj "/CN=Veltro test release server CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out tls-ca.pem
openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/server.key"
openssl pkcs8 -topk8 -nocrypt -in "$tmp/server.key" -out tls-server.key
openssl req -new -key tls-server.key -subj "/CN=127.0.0.1" -out "$tmp/server.csr"
cat > "$tmp/ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1
EXT
openssl x509 -req -in "$tmp/server.csr" -CA tls-ca.pem -CAkey "$tmp/ca.key" -CAcreateserial \
  -CAserial "$tmp/ca.srl" -days "$days" -sha256 -extfile "$tmp/ext" -out tls-server.pem
