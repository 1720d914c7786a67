/*
 * Creates a self-signed RSA TLS certificate and its PKCS #8 key with OpenSSL when either file is
 * missing. generateCertsIfMissing checks both paths, then generates the key and a random serial,
 * builds the certificate with createCertificate, and writes both PEM texts. createCertificate
 * combines subjectName, three X.509 v3 extensions and addSubjectAltNames. OpenSSL objects are held
 * in unique_ptr aliases whose deleter calls the matching free function. Failures carry OpenSSL's
 * queued reasons through sslError, which is why the queue is cleared before generation starts.
 */
#include "web/certs.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>

#include "core/fs_utils.hpp"

namespace agent::web {

namespace {

// Wraps a free function as a stateless deleter, so each pointer alias frees its object with the
// matching OpenSSL call, such as BIO_free_all for BioPtr.
template <auto Fn> struct Free {
  template <class T> void operator()(T* p) const { Fn(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME_free>>;
using EntryPtr = std::unique_ptr<X509_NAME_ENTRY, Free<X509_NAME_ENTRY_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES_free>>;

constexpr int kKeyBits = 4096;
constexpr int kSerialBits = 130;
// notBefore lies one hour before creation, so clients whose clocks run a little behind still
// accept the certificate.
constexpr long kValidFromOffsetSec = -3600;
// 3650 days, about ten years, counted from the time of creation.
constexpr int kValidDays = 3650;

// An error with the given text followed by OpenSSL's queued reasons, which it consumes.
Error sslError(std::string text) {
  char buf[256];
  // Drains every queued error, so a later call does not repeat these reasons.
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error::New(std::move(text));
}

// Whether a file exists; an error for any failure other than its absence.
Result<bool> fileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::New("stat " + path + ": " + ErrnoText(errno));
}

Result<std::string> bioText(BIO* bio) {
  char* data = nullptr;
  // The BIO still owns data, so the string copies its len bytes before the caller's pointer frees
  // the BIO.
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) return sslError("pem encoding");
  return std::string(data, static_cast<size_t>(len));
}

std::string localHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing sizeof buf - 1 leaves the last byte zero, so the name stays terminated even when
  // truncated; an empty or failed lookup falls back to "localhost".
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

// The private key as a PEM block "PRIVATE KEY" (PKCS #8).
Result<std::string> encodePrivateKey(EVP_PKEY* key) {
  // EVP_PKEY2PKCS8 builds a separate structure that P8Ptr frees; the key itself stays with the
  // caller.
  P8Ptr p8(EVP_PKEY2PKCS8(key));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!p8 || !bio || PEM_write_bio_PKCS8_PRIV_KEY_INFO(bio.get(), p8.get()) != 1)
    return sslError("pkcs8 encoding");
  return bioText(bio.get());
}

// A serial number drawn uniformly from [0, 2^130 - 1).
Result<BnPtr> randomSerial() {
  BnPtr limit(BN_new());
  BnPtr serial(BN_new());
  // Setting bit 130 and subtracting 1 gives limit = 2^130 - 1, and BN_rand_range then picks
  // uniformly below it.
  if (!limit || !serial || BN_set_bit(limit.get(), kSerialBits) != 1 ||
      BN_sub_word(limit.get(), 1) != 1 || BN_rand_range(serial.get(), limit.get()) != 1) {
    return sslError("random serial");
  }
  return serial;
}

// The subject (and issuer): C, O, OU, CN as printable strings. The country is set directly,
// since OpenSSL's text setters refuse a country name longer than two characters.
Result<NamePtr> subjectName() {
  struct Attr {
    int nid;
    std::string_view value;
  };
  static constexpr Attr attrs[] = {{NID_countryName, "Australia"},
                                   {NID_organizationName, "Orvalen Pty Ltd"},
                                   {NID_organizationalUnitName, "Technology"},
                                   {NID_commonName, "Torka"}};
  NamePtr name(X509_NAME_new());
  if (!name) return sslError("subject name");
  for (const auto& a : attrs) {
    EntryPtr entry(X509_NAME_ENTRY_create_by_NID(
        nullptr, a.nid, V_ASN1_PRINTABLESTRING,
        reinterpret_cast<const unsigned char*>(a.value.data()), static_cast<int>(a.value.size())));
    // Position -1 appends, keeping the entries in array order; X509_NAME_add_entry copies the
    // entry, so EntryPtr still frees the original.
    if (!entry || X509_NAME_add_entry(name.get(), entry.get(), -1, 0) != 1)
      return sslError("subject name entry");
  }
  return name;
}

Error addGeneralName(GENERAL_NAMES* names, int type, std::string_view value) {
  // An IP address is stored as raw octets, a DNS name as an IA5String.
  ASN1_STRING* s = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  if (s == nullptr) return sslError("subject alternative name");
  if (ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
    ASN1_STRING_free(s);
    return sslError("subject alternative name");
  }
  GENERAL_NAME* gen = GENERAL_NAME_new();
  if (gen == nullptr) {
    ASN1_STRING_free(s);
    return sslError("subject alternative name");
  }
  // From here gen owns s, so a failed push frees gen only; a successful push hands gen to the
  // stack, which NamesPtr frees along with all its names.
  GENERAL_NAME_set0_value(gen, type, s);
  if (sk_GENERAL_NAME_push(names, gen) <= 0) {
    GENERAL_NAME_free(gen);
    return sslError("subject alternative name");
  }
  return Error();
}

// Subject alternative names: the loopback address, then as DNS names the host name,
// "localhost" and the loopback address once more.
Error addSubjectAltNames(X509* cert) {
  static constexpr unsigned char loopback[] = {127, 0, 0, 1};
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return sslError("subject alternative name");
  const std::string host = localHostName();
  if (auto err = addGeneralName(
          names.get(), GEN_IPADD,
          std::string_view(reinterpret_cast<const char*>(loopback), sizeof loopback)))
    return err;
  for (std::string_view dns :
       {std::string_view(host), std::string_view("localhost"), std::string_view("127.0.0.1")}) {
    if (auto err = addGeneralName(names.get(), GEN_DNS, dns)) return err;
  }
  // X509_add1_ext_i2d encodes the names into a new extension on cert, so the stack stays owned by
  // NamesPtr.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return sslError("subject alternative name extension");
  return Error();
}

Error addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  // With no configuration database, the value is parsed from the string alone, and ctx supplies
  // the subject and issuer certificates.
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return sslError(OBJ_nid2sn(nid));
  return Error();
}

// The self-signed server certificate for key, as a PEM block "CERTIFICATE".
Result<std::string> createCertificate(EVP_PKEY* key, const BIGNUM* serial) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) == nullptr) {
    return sslError("certificate");
  }
  auto name = subjectName();
  if (!name) return name.error();
  if (X509_set_subject_name(cert.get(), name->get()) != 1 ||
      X509_set_issuer_name(cert.get(), name->get()) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), kValidFromOffsetSec) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return sslError("certificate fields");
  }

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (auto err = addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE"))
    return err;
  if (auto err = addExtension(cert.get(), &ctx, NID_key_usage,
                              "critical,digitalSignature,keyEncipherment,keyAgreement"))
    return err;
  if (auto err = addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth")) return err;
  if (auto err = addSubjectAltNames(cert.get())) return err;

  // Signing comes after every field and extension is set, since later changes would not be covered
  // by the signature.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return sslError("certificate signing");
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1)
    return sslError("certificate encoding");
  return bioText(bio.get());
}

} // namespace

Error generateCertsIfMissing(const std::string& certFile, const std::string& keyFile,
                             const Logger& log) {
  auto certExists = fileExists(certFile);
  if (!certExists)
    return Error::Wrap("certificate file check (" + certFile + ") failed: ", certExists.error());
  auto keyExists = fileExists(keyFile);
  if (!keyExists)
    return Error::Wrap("certificate key file check (" + keyFile + ") failed: ", keyExists.error());
  // Generation is skipped only when both files exist; if just one exists, both are generated and
  // written anew.
  if (*certExists && *keyExists) {
    log.Debug("certificates found");
    return Error();
  }

  log.Debug("generating certificates");
  const auto start = std::chrono::steady_clock::now();
  ERR_clear_error();

  // The 4096-bit key generation is the slow step that the logged time mostly measures.
  PkeyPtr key(EVP_RSA_gen(kKeyBits));
  if (!key) return Error::Wrap("certificate key generation failed: ", sslError("rsa"));
  auto keyPem = encodePrivateKey(key.get());
  if (!keyPem) return Error::Wrap("certificate key extraction failed: ", keyPem.error());
  auto serial = randomSerial();
  if (!serial) return Error::Wrap("certificate serial number generation failed: ", serial.error());
  auto certPem = createCertificate(key.get(), serial->get());
  if (!certPem) return Error::Wrap("certificate creation failed: ", certPem.error());

  log.Debug("generation complete", {{"time", std::chrono::steady_clock::now() - start}});

  // The certificate is readable by the group and others (0664), while the key is written with 0600
  // so only its owner can read it.
  if (auto err = WriteFileWithMode(certFile, *certPem, 0664))
    return Error::Wrap("certificate write (" + certFile + ") failed: ", err);
  if (auto err = WriteFileWithMode(keyFile, *keyPem, 0600))
    return Error::Wrap("certificate key write (" + keyFile + ") failed: ", err);
  return Error();
}

} // namespace agent::web
