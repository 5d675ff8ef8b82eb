#!/usr/bin/env bash
# Makes a throw-away certificate authority for the lab's HTTPS judge and one server
# certificate from it, with openssl:
#
#   tools/lab/test_ca.sh DIR IPV4 DNS_NAME
#
# writes DIR/test-ca.pem (the CA certificate, the file a client is told to trust) and
# DIR/server.pem + DIR/server.key (the server's certificate and key; the names IPV4 and
# DNS_NAME in its subjectAltName, so that either URL form verifies).
#
# The CA may only vouch for loopback addresses and names under .lab (name constraints, which
# OpenSSL enforces), and its key is deleted once the server certificate is signed: a client
# that trusts test-ca.pem can be fooled about no real host, even by whoever reads DIR.
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: tools/lab/test_ca.sh DIR IPV4 DNS_NAME" >&2
  exit 2
fi
dir="$1"
ip="$2"
name="$3"
command -v openssl > /dev/null || {
  echo "openssl is not installed (tools/install-deps.sh --lab installs it)" >&2
  exit 1
}
[[ "$ip" == 127.* ]] || { echo "test_ca.sh: $ip is not a loopback address" >&2; exit 2; }
[[ "$name" == *.lab ]] || { echo "test_ca.sh: $name is not a name under .lab" >&2; exit 2; }

umask 077
mkdir -p "$dir"
work="$(mktemp -d "$dir/.test-ca.XXXXXX")"
trap 'rm -rf "$work"' EXIT

cat > "$work/ca.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
x509_extensions = ca
[dn]
CN = Veilstrand lab test CA
[ca]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
nameConstraints = critical, permitted;IP:127.0.0.0/255.0.0.0, permitted;DNS:lab
subjectKeyIdentifier = hash
EOF
cat > "$work/server.cnf" <<EOF
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:$name, IP:$ip
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

quiet() {
  local log="$work/openssl.log"
  "$@" > "$log" 2>&1 || { echo "test_ca.sh: $* failed:" >&2; cat "$log" >&2; exit 1; }
}
curve=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
quiet openssl req -x509 "${curve[@]}" -config "$work/ca.cnf" -days 30 \
  -keyout "$work/ca.key" -out "$work/test-ca.pem"
quiet openssl req -new "${curve[@]}" -subj "/CN=$name" \
  -keyout "$work/server.key" -out "$work/server.csr"
quiet openssl x509 -req -in "$work/server.csr" -CA "$work/test-ca.pem" -CAkey "$work/ca.key" \
  -set_serial "0x$(openssl rand -hex 12)" -days 30 -extfile "$work/server.cnf" \
  -out "$work/server.pem"
quiet openssl verify -CAfile "$work/test-ca.pem" "$work/server.pem"

# Readable by other users: the lab's servers and clients may run as someone else.
chmod 644 "$work/test-ca.pem" "$work/server.pem"
mv -f "$work/test-ca.pem" "$work/server.pem" "$work/server.key" "$dir/"
