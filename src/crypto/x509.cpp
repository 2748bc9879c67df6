/*
 * Wraps OpenSSL keys and certificates in shared, reference-counted handles and converts them to
 * and from PEM and DER. Each Certificate carries both the library object and its DER bytes, set
 * once by FromDER or FromNative, so DER() needs no encoding. Parsing clears or drains the
 * library's error queue around its calls and treats PEM's end-of-input error as a normal stop.
 * CreateSelfSigned builds a version 3 certificate from a template, signs it with the subject's own
 * key and wraps it through FromNative. LoadCertificatePair combines ParsePEM, FromPEM and
 * CheckKey.
 */
#include "crypto/x509.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>

#include <fmt/core.h>

#include "crypto/openssl_util.h"

namespace dv::crypto {
namespace {

using detail::LibraryError;

// Adapts a library free function into a unique_ptr deleter, so each alias below frees with the
// right call on every return path.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Type-erased shared ownership: the handles stay void* in the header, keeping OpenSSL types out of
// it, while the deleter still calls the right free.
std::shared_ptr<void> ShareKey(EVP_PKEY* key) {
  return std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}
std::shared_ptr<void> ShareCertificate(X509* cert) {
  return std::shared_ptr<void>(cert, [](void* p) { X509_free(static_cast<X509*>(p)); });
}

EVP_PKEY* KeyOf(const PrivateKey& key) { return static_cast<EVP_PKEY*>(key.native_handle()); }
X509* CertOf(const Certificate& cert) { return static_cast<X509*>(cert.native_handle()); }

// A read-only memory BIO reads the caller's text in place, without copying it, so the text must
// outlive the BIO.
BIOPtr ReadBIO(std::string_view text) { return BIOPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Copies the BIO's buffered output into a string; an empty buffer gives an empty string.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Keys on disk are never encrypted; refusing a pass phrase keeps the library
// from prompting on a terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// The end of a PEM text is reported as an error of its own, which is not one.
bool OnlyNoStartLine() {
  // Looks only at the newest queued error. If that is PEM's no-start-line, the reader simply ran
  // out of blocks.
  const unsigned long code = ERR_peek_last_error();
  return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

core::Time FromASN1(const ASN1_TIME* t) {
  std::tm tm{};
  // A null or unparsable time gives a default core::Time.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return core::Time();
  using namespace std::chrono;
  // struct tm counts years from 1900 and months from 0, so 1900 and 1 are added back.
  const year_month_day date{
      year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)), day(static_cast<unsigned>(tm.tm_mday))};
  // sys_days counts days since the Unix epoch in UTC, so adding the time of day gives Unix seconds
  // without any local time-zone conversion.
  const auto seconds =
      sys_days(date).time_since_epoch() + hours(tm.tm_hour) + minutes(tm.tm_min) + std::chrono::seconds(tm.tm_sec);
  return core::Time::FromUnix(duration_cast<std::chrono::seconds>(seconds).count());
}

Result<void> SetTime(ASN1_TIME* field, core::Time t) {
  if (ASN1_TIME_set(field, static_cast<std::time_t>(t.UnixSeconds())) == nullptr) {
    return Fail(LibraryError("certificate validity"));
  }
  return {};
}

Result<void> AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject both point at cert, since the certificate is signed by its own key.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Builds the extension from the text syntax of configuration files, for example
  // "critical,digitalSignature".
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return Fail(LibraryError("certificate extension"));
  return {};
}

}  // namespace

Result<PrivateKey> PrivateKey::GenerateP256() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return Fail(LibraryError("generate key"));
  return PrivateKey(ShareKey(key));
}

Result<PrivateKey> PrivateKey::FromPEM(std::string_view pem) {
  // The library's decoders report a missing block as "unsupported"; say what
  // is actually wrong.
  if (pem.find("PRIVATE KEY-----") == std::string_view::npos) return Fail("no private key found in PEM data");
  BIOPtr bio = ReadBIO(pem);
  // A null BIO skips the read and leaves key null for the error path below.
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr;
  if (key == nullptr) {
    // If a marker is present but no block parses, the read ends in no-start-line; this is reported
    // as no key found, not as a parse failure.
    if (OnlyNoStartLine()) {
      ERR_clear_error();
      return Fail("no private key found in PEM data");
    }
    return Fail(LibraryError("parse private key"));
  }
  return PrivateKey(ShareKey(key));
}

Result<std::string> PrivateKey::PKCS8PEM() const {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  // Null cipher and pass phrase arguments write the PKCS #8 key unencrypted.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), KeyOf(*this), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(LibraryError("encode private key"));
  }
  return Drain(bio.get());
}

Result<Certificate> Certificate::FromDER(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  // d2i_X509 moves p past the bytes it consumed, so comparing p with the end afterwards detects
  // data after the certificate.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail(LibraryError("parse certificate"));
  if (p != der.data() + der.size()) return Fail("parse certificate: trailing data");
  // The DER kept is the caller's exact bytes, not a re-encoding.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(der.begin(), der.end());
  return Certificate(ShareCertificate(cert.release()), std::move(bytes));
}

Certificate Certificate::FromNative(void* x509) {
  X509* cert = static_cast<X509*>(x509);
  // The handle takes its own reference, so the caller still owns the one it passed and must free
  // it.
  X509_up_ref(cert);
  auto der = std::make_shared<std::vector<std::uint8_t>>();
  // The first call with null only measures the size, and the second writes. A size that is not
  // positive leaves the DER empty, which CreateSelfSigned treats as an encoding failure.
  const int size = i2d_X509(cert, nullptr);
  if (size > 0) {
    der->resize(static_cast<std::size_t>(size));
    unsigned char* p = der->data();
    i2d_X509(cert, &p);
  }
  return Certificate(ShareCertificate(cert), std::move(der));
}

Result<std::vector<Certificate>> Certificate::ParsePEM(std::string_view pem) {
  BIOPtr bio = ReadBIO(pem);
  if (!bio) return Fail(LibraryError("parse certificate"));
  std::vector<Certificate> out;
  // Starts with an empty queue so that a leftover error is not mistaken for one raised by this
  // parse.
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
    out.push_back(FromNative(cert));
    X509_free(cert);  // FromNative took its own reference
  }
  // Any error other than the end-of-input one, such as a corrupt second block, fails the whole
  // parse even when earlier blocks were read.
  if (!OnlyNoStartLine() && ERR_peek_last_error() != 0) return Fail(LibraryError("parse certificate"));
  ERR_clear_error();
  if (out.empty()) return Fail("no certificate found in PEM data");
  return out;
}

std::string Certificate::PEM() const {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  // An encoding failure gives an empty string and leaves the queue cleared.
  if (!bio || PEM_write_bio_X509(bio.get(), CertOf(*this)) != 1) {
    ERR_clear_error();
    return {};
  }
  return Drain(bio.get());
}

core::Time Certificate::NotBefore() const { return FromASN1(X509_get0_notBefore(CertOf(*this))); }
core::Time Certificate::NotAfter() const { return FromASN1(X509_get0_notAfter(CertOf(*this))); }

std::string Certificate::CommonName() const {
  const X509_NAME* name = X509_get_subject_name(CertOf(*this));
  // Passing -1 starts the search at the beginning, so only the first common-name entry is used.
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  // Converts any ASN.1 string type into newly allocated UTF-8, which must be released with
  // OPENSSL_free.
  const int size = ASN1_STRING_to_UTF8(&utf8, data);
  if (size < 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size));
  OPENSSL_free(utf8);
  return out;
}

Result<void> Certificate::CheckSelfSignature() const {
  X509* cert = CertOf(*this);
  // get0: the key stays owned by the certificate and is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return Fail(LibraryError("certificate public key unreadable"));
  // Checks the signature only; validity dates and extensions are not examined.
  if (X509_verify(cert, key) == 1) return {};
  // The library's reasons here ("EVP lib") say less than the plain fact.
  ERR_clear_error();
  return Fail("signature does not verify with the certificate's own key");
}

Result<void> Certificate::CheckKey(const PrivateKey& key) const {
  // Compares the certificate's public key with the public half of key.
  if (X509_check_private_key(CertOf(*this), KeyOf(key)) != 1) {
    ERR_clear_error();
    return Fail("private key does not match public key");
  }
  return {};
}

Result<Certificate> CreateSelfSigned(const CertificateTemplate& tmpl, const PrivateKey& key) {
  X509Ptr cert(X509_new());
  // Version 3 is the certificate format that carries the extensions added below.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return Fail(LibraryError("create certificate"));

  // The serial bytes are read big-endian as an unsigned value and then copied into the
  // certificate's own serial field.
  BNPtr serial(BN_bin2bn(tmpl.Serial.data(), static_cast<int>(tmpl.Serial.size()), nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Fail(LibraryError("certificate serial number"));
  }
  DV_TRY(SetTime(X509_getm_notBefore(cert.get()), tmpl.NotBefore));
  DV_TRY(SetTime(X509_getm_notAfter(cert.get()), tmpl.NotAfter));

  // Subject and issuer are set from the same one-entry name, which makes the certificate
  // self-issued; length -1 has the library measure the C string itself.
  NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(),
                                 NID_commonName,
                                 MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(tmpl.CommonName.c_str()),
                                 -1,
                                 -1,
                                 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return Fail(LibraryError("certificate subject"));
  }
  // Only the public half of the key is embedded in the certificate.
  if (X509_set_pubkey(cert.get(), KeyOf(key)) != 1) return Fail(LibraryError("certificate public key"));
  if (tmpl.DigitalSignature) DV_TRY(AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature"));
  if (tmpl.ServerAuth) DV_TRY(AddExtension(cert.get(), NID_ext_key_usage, "serverAuth"));
  // X509_sign returns the signature's size, so any value that is not positive means failure.
  if (X509_sign(cert.get(), KeyOf(key), EVP_sha256()) <= 0) return Fail(LibraryError("sign certificate"));

  // FromNative takes a reference of its own, and X509Ptr frees the original when the function
  // returns.
  Certificate out = Certificate::FromNative(cert.get());
  if (out.DER().empty()) return Fail(LibraryError("encode certificate"));
  return out;
}

Result<CertificatePair> LoadCertificatePair(std::string_view certificate_pem, std::string_view key_pem) {
  auto chain = Certificate::ParsePEM(certificate_pem);
  // Errors from either parse are passed on unchanged.
  if (!chain) return Fail(std::move(chain).error());
  auto key = PrivateKey::FromPEM(key_pem);
  if (!key) return Fail(std::move(key).error());
  // Only the first certificate, the end certificate, must match the key; the other certificates in
  // the chain are not checked against it.
  DV_TRY(chain->front().CheckKey(*key));
  return CertificatePair{std::move(*chain), std::move(*key)};
}

}  // namespace dv::crypto
