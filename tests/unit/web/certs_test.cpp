// The self-signed server certificate: its content read back with OpenSSL, file modes, keeping
// existing files and regenerating when one is missing. Key generation takes seconds, so the
// suite generates once and shares the result.
#include "web/certs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>
#include <filesystem>
#include <memory>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace agent::web {
namespace {

using test::CaptureCore;
using test::TempDir;

template <auto Fn> struct Free {
  template <class T> void operator()(T* p) const { Fn(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;

X509Ptr readCert(const std::string& path) {
  std::string pem = test::ReadFile(path);
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr readKey(const std::string& path) {
  std::string pem = test::ReadFile(path);
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

time_t asTime(const ASN1_TIME* t) {
  struct tm tmv {};
  if (ASN1_TIME_to_tm(t, &tmv) != 1) return 0;
  return timegm(&tmv);
}

class CertsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    log_ = new std::shared_ptr<CaptureCore>(std::make_shared<CaptureCore>());
    start_ = std::time(nullptr);
    error_ = new Error(generateCertsIfMissing(certFile(), keyFile(), Logger(*log_)));
    end_ = std::time(nullptr);
  }
  static void TearDownTestSuite() {
    delete error_;
    delete log_;
    delete dir_;
  }
  static std::string certFile() { return dir_->Join("server.crt"); }
  static std::string keyFile() { return dir_->Join("server.key"); }

  static TempDir* dir_;
  static std::shared_ptr<CaptureCore>* log_;
  static Error* error_;
  static time_t start_, end_;
};
TempDir* CertsTest::dir_ = nullptr;
std::shared_ptr<CaptureCore>* CertsTest::log_ = nullptr;
Error* CertsTest::error_ = nullptr;
time_t CertsTest::start_ = 0;
time_t CertsTest::end_ = 0;

TEST_F(CertsTest, GeneratesSelfSignedServerCertificate) {
  ASSERT_FALSE(*error_) << error_->Text();
  X509Ptr cert = readCert(certFile());
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

  // Subject C, O, OU, CN in that order; the full country name; issuer equal to subject.
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::vector<std::pair<int, std::string>> want = {{NID_countryName, "Australia"},
                                                         {NID_organizationName, "Orvalen Pty Ltd"},
                                                         {NID_organizationalUnitName, "Technology"},
                                                         {NID_commonName, "Torka"}};
  ASSERT_EQ(X509_NAME_entry_count(subject), static_cast<int>(want.size()));
  for (int i = 0; i < X509_NAME_entry_count(subject); i++) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), want[i].first) << i;
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                          static_cast<size_t>(ASN1_STRING_length(s))),
              want[i].second);
  }
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

  // Validity from an hour before generation to 3650 days after it.
  const time_t notBefore = asTime(X509_get0_notBefore(cert.get()));
  const time_t notAfter = asTime(X509_get0_notAfter(cert.get()));
  EXPECT_GE(notBefore, start_ - 3600);
  EXPECT_LE(notBefore, end_ - 3600);
  EXPECT_GE(notAfter, start_ + 3650L * 86400);
  EXPECT_LE(notAfter, end_ + 3650L * 86400);

  // Serial in [0, 2^130 - 1).
  BnPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  BnPtr limit(BN_new());
  BN_set_bit(limit.get(), 130);
  BN_sub_word(limit.get(), 1);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_LT(BN_cmp(serial.get(), limit.get()), 0);

  // Extensions.
  int critical = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert.get(), NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_FALSE(bc->ca);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));

  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  std::vector<std::string> sans;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* s = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(g, &type));
    std::string v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                  static_cast<size_t>(ASN1_STRING_length(s)));
    if (type == GEN_IPADD && v.size() == 4) {
      sans.push_back("IP:" + std::to_string(static_cast<unsigned char>(v[0])) + "." +
                     std::to_string(static_cast<unsigned char>(v[1])) + "." +
                     std::to_string(static_cast<unsigned char>(v[2])) + "." +
                     std::to_string(static_cast<unsigned char>(v[3])));
    } else {
      sans.push_back((type == GEN_DNS ? "DNS:" : "?:") + v);
    }
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(sans, (std::vector<std::string>{"IP:127.0.0.1", std::string("DNS:") + host,
                                            "DNS:localhost", "DNS:127.0.0.1"}));
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);

  // Key: PKCS #8 RSA-4096 that signed the certificate with SHA-256.
  EXPECT_EQ(test::ReadFile(keyFile()).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(test::ReadFile(certFile()).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  PkeyPtr key = readKey(keyFile());
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 4096);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);

  EXPECT_EQ(fileMode(certFile()), 0664u);
  EXPECT_EQ(fileMode(keyFile()), 0600u);

  EXPECT_EQ((*log_)->Count("DEBUG\tgenerating certificates"), 1u);
  EXPECT_EQ((*log_)->Count("DEBUG\tgeneration complete\t{\"time\": "), 1u) << (*log_)->Text();
}

TEST_F(CertsTest, KeepsExistingFilesAndRegeneratesWhenOneIsMissing) {
  ASSERT_FALSE(*error_);
  // A separate directory, so the shared files stay as generated.
  TempDir other;
  const std::string cert = other.Join("server.crt"), key = other.Join("server.key");
  std::filesystem::copy_file(certFile(), cert);
  std::filesystem::copy_file(keyFile(), key);
  const std::string oldCert = test::ReadFile(cert), oldKey = test::ReadFile(key);

  auto log = std::make_shared<CaptureCore>();
  ASSERT_FALSE(generateCertsIfMissing(cert, key, Logger(log)));
  EXPECT_EQ(log->Count("DEBUG\tcertificates found"), 1u);
  EXPECT_EQ(log->Count("generating certificates"), 0u);
  EXPECT_EQ(test::ReadFile(cert), oldCert);
  EXPECT_EQ(test::ReadFile(key), oldKey);

  // Only the key deleted: both are made anew, and they belong together.
  std::filesystem::remove(key);
  ASSERT_FALSE(generateCertsIfMissing(cert, key, Logger(log)));
  EXPECT_EQ(log->Count("generating certificates"), 1u);
  EXPECT_NE(test::ReadFile(cert), oldCert);
  X509Ptr newCert = readCert(cert);
  PkeyPtr newKey = readKey(key);
  ASSERT_TRUE(newCert);
  ASSERT_TRUE(newKey);
  EXPECT_EQ(X509_check_private_key(newCert.get(), newKey.get()), 1);
  EXPECT_EQ(fileMode(cert), 0664u);
  EXPECT_EQ(fileMode(key), 0600u);
}

TEST(CertsCheckTest, UncheckableFileFails) {
  TempDir dir;
  const std::string plain = dir.Write("plain", "x");
  const std::string below = plain + "/server.x"; // a path through a regular file
  const std::string fine = dir.Join("server.y");
  struct Case {
    std::string cert, key, want;
  };
  const std::vector<Case> cases = {
      {below, fine,
       "certificate file check (" + below + ") failed: stat " + below + ": not a directory"},
      {fine, below,
       "certificate key file check (" + below + ") failed: stat " + below + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<CaptureCore>();
    Error err = generateCertsIfMissing(c.cert, c.key, Logger(log));
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(log->Count("generating certificates"), 0u);
    EXPECT_FALSE(std::filesystem::exists(fine));
  }
}

} // namespace
} // namespace agent::web
