#!/bin/sh
# Makes the test PKI in the directory given: a root and an intermediate CA, server leaves (valid,
# for SNI, expired, self-signed, from an unknown CA) and a client identity. Keys are P-256.
set -eu
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ext() { printf '%s\n' "$@" > ext.cnf; }
sign() { # csr-key name ca ca-key ext...
    k=$1 n=$2 ca=$3 cakey=$4; shift 4; ext "$@"
    openssl req -new -key "$k" -subj "/CN=$n" -out "$n.csr" 2>/dev/null
    openssl x509 -req -in "$n.csr" -CA "$ca" -CAkey "$cakey" -set_serial "0x$(openssl rand -hex 8)" -days 30 \
        -extfile ext.cnf -out "$n.pem" 2>/dev/null
}
ca() { # name
    key "$1.key"
    openssl req -x509 -new -key "$1.key" -subj "/CN=Muvelo Test $1" -days 30 \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out "$1.pem" 2>/dev/null
}

ca root
key inter.key
sign inter.key inter root.pem root.key basicConstraints=critical,CA:TRUE keyUsage=critical,keyCertSign,cRLSign
mv inter.pem inter-ca.pem
SERVER="subjectAltName=DNS:localhost,IP:127.0.0.1"
key server.key
sign server.key localhost inter-ca.pem inter.key "$SERVER" extendedKeyUsage=serverAuth
mv localhost.pem server.pem
cat server.pem inter-ca.pem > server-chain.pem
key sni.key
sign sni.key sni.test root.pem root.key subjectAltName=DNS:sni.test extendedKeyUsage=serverAuth
mv sni.test.pem sni.pem

# Expired: validity in 2020, through `openssl ca`, the only tool here that sets dates.
key expired.key
openssl req -new -key expired.key -subj /CN=localhost -out expired.csr 2>/dev/null
: > index.txt
echo 01 > serial
cat > ca.cnf <<CNF
[ca]
default_ca = d
[d]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = p
x509_extensions = e
[p]
commonName = supplied
[e]
$SERVER
CNF
openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -startdate 20200101000000Z \
    -enddate 20200201000000Z -notext -in expired.csr -out expired.pem 2>/dev/null

key self.key
openssl req -x509 -new -key self.key -subj /CN=localhost -days 30 -addext "$SERVER" -out self.pem 2>/dev/null

ca stranger-ca
key stranger.key
sign stranger.key localhost stranger-ca.pem stranger-ca.key "$SERVER"
mv localhost.pem stranger.pem

ca client-ca
key client.key
sign client.key muvelo-client client-ca.pem client-ca.key extendedKeyUsage=clientAuth
mv muvelo-client.pem client.pem
openssl pkcs8 -topk8 -nocrypt -in client.key -outform DER -out client.key.der
for c in client server inter-ca root sni expired self; do openssl x509 -in $c.pem -outform DER -out $c.der; done
openssl genpkey -algorithm ED25519 -outform DER -out ed25519.key.der 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in server.key -outform DER -out server.key.der
