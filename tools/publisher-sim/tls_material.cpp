// The double's test CA and server certificate, made fresh at every start with OpenSSL: an EC P-256 CA that
// signs one server certificate for 127.0.0.1, ::1 and localhost. Nothing here is ever trusted outside the
// services override file that names the CA.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "morvel/random.h"
#include "sim.h"

namespace morvel::sim {
namespace {

// One deleter for all the OpenSSL handles; the pointer type selects the matching free function.
struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("cannot make the test certificates: ") + what);
}

Key ec_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context gives OpenSSL both certificates, because values such as "hash" and "keyid:always"
// are computed from their keys and extensions. The subject's public key must therefore be set
// before this is called. X509_add_ext stores a copy, so `ext` still frees its own.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// A null `issuer` makes a self-signed CA, and `issuer_key` must then be the certificate's own key.
// Otherwise the result is a server certificate signed by `issuer`.
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  Bytes serial = random_bytes(8);
  // Clearing the top bit, for example 0xff to 0x7f, keeps the serial below 2^63, so it encodes as
  // a positive number in at most eight bytes.
  serial[0] &= 0x7f;
  std::uint64_t serial_number = 0;
  for (std::uint8_t b : serial) serial_number = serial_number << 8 | b;
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial_number);
  // Starting an hour in the past tolerates a client clock that runs slightly behind. The end is
  // seven days ahead, so a process left running longer serves an expired certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Morvel test"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  X509* signer = issuer == nullptr ? cert.get() : issuer;
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's authority key identifier is taken from this one, so the CA needs it
    // before it can issue.
    add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    // Clients match the address against these names. "IP:::1" is the prefix "IP:" followed by the
    // address "::1".
    add_extension(cert.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  }
  // Must stay last, since the signature covers all the fields set above. X509_sign returns the
  // signature's size, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signature");
  return cert;
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before `bio` is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, and serve() loads it without a
  // password callback.
  check(
      bio != nullptr && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
      "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// The CA comes first because it signs the server certificate. Its private key is freed on return
// and is not part of the result, so nothing more can be issued under this CA.
TlsMaterial generate_tls_material() {
  Key ca_key = ec_key();
  Cert ca = make_certificate(ca_key.get(), "Morvel test CA", nullptr, ca_key.get());
  Key server_key = ec_key();
  Cert server = make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get());
  return TlsMaterial{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

}  // namespace morvel::sim
