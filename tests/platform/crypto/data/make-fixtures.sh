#!/bin/sh
# Regenerates the certificate, key and PKCS#12 fixtures (run once by hand; the outputs are committed).
# SecurityTests.cpp holds the SHA-256 fingerprint of ec-leaf.der: update it after a new run.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A P-256 CA and a P-256 leaf it signs.
openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/ca.key"
openssl req -x509 -new -key "$tmp/ca.key" -subj "/O=Muvelo Test/CN=Muvelo Test CA" -days 7300 -out "$tmp/ca.pem"
openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/leaf.key"
openssl req -new -key "$tmp/leaf.key" -subj "/C=DE/O=Muvelo Test/CN=leaf.muvelo.test" -out "$tmp/leaf.csr"
openssl x509 -req -in "$tmp/leaf.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 7300 -out "$tmp/leaf.pem"
openssl x509 -in "$tmp/ca.pem" -outform DER -out ec-ca.der
openssl x509 -in "$tmp/leaf.pem" -outform DER -out ec-leaf.der

# An RSA key (PKCS#1 DER, private and public) with a certificate whose subject has no common name.
openssl genrsa -traditional -out "$tmp/rsa.key" 2048
openssl rsa -in "$tmp/rsa.key" -traditional -outform DER -out rsa-2048.der
openssl rsa -in "$tmp/rsa.key" -RSAPublicKey_out -outform DER -out rsa-2048-public.der
openssl req -x509 -new -key "$tmp/rsa.key" -subj "/O=Muvelo Test Org/OU=Unit" -days 7300 -out "$tmp/rsa-cert.pem"
openssl x509 -in "$tmp/rsa-cert.pem" -outform DER -out rsa-no-cn.der

# An Ed25519 certificate: a key type the Security stand-in does not represent.
openssl genpkey -algorithm ED25519 -out "$tmp/ed.key"
openssl req -x509 -new -key "$tmp/ed.key" -subj "/CN=ed25519.muvelo.test" -days 7300 -outform DER -out ed25519.der

# PKCS#12: current algorithms with a password; legacy algorithms (RC2/3DES, SHA-1 MAC); empty password.
openssl pkcs12 -export -inkey "$tmp/leaf.key" -in "$tmp/leaf.pem" -certfile "$tmp/ca.pem" \
    -passout pass:muvelo-test -out ec-identity.p12
openssl pkcs12 -export -legacy -inkey "$tmp/rsa.key" -in "$tmp/rsa-cert.pem" -passout pass:legacy-pass \
    -out rsa-identity-legacy.p12
openssl pkcs12 -export -inkey "$tmp/leaf.key" -in "$tmp/leaf.pem" -passout pass: -out ec-identity-empty-password.p12

# A PKCS#1 v1.5 SHA-256 signature of "muvelo key check" made by the command-line signer.
openssl rsa -inform DER -in rsa-2048.der -out "$tmp/rsa.pem"
printf 'muvelo key check' > "$tmp/message"
openssl dgst -sha256 -sign "$tmp/rsa.pem" -out rsa-2048-sha256.sig "$tmp/message"
