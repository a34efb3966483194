// SecurityService: slots, Base64, container signatures made with `openssl` (tested here, once),
// fail-closed slots, development mode, and device signatures that `openssl` verifies.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "ZemTestSupport.h"
#include "kest/TrustBoundaries.h"
#include "kest/security/SecurityService.h"
#include "kest/task/CtpTask.h"
#include "kest/testing/LogCapture.h"
#include "kest/zip/ZipArchive.h"

namespace Types = Sarnet_Configuration::Types;
using Security::SecurityException;
using Security::SecurityService;

namespace {

constexpr auto kSigning = Types::CertificateIdType::Cert2_Signing_CA;

// The text of the SecurityException `check` throws, or "" when it throws none.
std::string verdict(const std::function<void()>& check) {
  try {
    check();
  } catch (const SecurityException& e) {
    return e.what();
  }
  return "";
}

class SecurityServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = zem_test::freshFolder("security");
    certificates_ = File(folder_, "certs");
    ASSERT_TRUE(certificates_.mkdirs());
    security_ = std::make_unique<SecurityService>(certificates_.getPath());
  }

  // Reads payload_ as "task.xml" of a container whose index entry carries `signature`, as the factory
  // does, then through a copy of the archive as a task does: the SecurityException's text, or "".
  std::string refusal(const std::string& signature) {
    const File path(folder_, "c" + std::to_string(++containers_) + ".zip");
    zem_test::makeZip(path, {{"index.xml", zem_test::indexDocument({{"TASK_REQUEST", "task.xml", signature}})},
                             {"task.xml", payload_}});
    const ZipArchive archive = ZipArchive::openForReading(path.getPath());
    const auto index =
        archive.extractXML<Types::TaskIndex>("index.xml", ZipArchive::nonDecryptor(), ZipArchive::nonValidator());
    return verdict([&] {
      for (const ZipArchive& handle : {archive, archive}) {
        EXPECT_EQ("S1", handle
                            .extractXML<Types::TaskDescription>(
                                "task.xml", CtpTask::getFileDecryptor(security_.get()),
                                CtpTask::getSignatureValidator(*index->elements_taskIndexEntry().at(0), security_.get(),
                                                               SecurityService::kSigningKeyNumber))
                            ->get_taskId());
      }
    });
  }

  std::string signWith(const zem_test::KeyPair& keys, const std::string& payload) {
    const File file(folder_, "to-sign.bin");
    zem_test::writeFile(file, payload);
    return zem_test::sign(keys, file);
  }

  const std::string payload_ = zem_test::document("ResetZemDatabaseTaskDescription", "", "taskId=\"S1\"");
  File folder_, certificates_;
  std::unique_ptr<SecurityService> security_;
  int containers_ = 0;
};

TEST_F(SecurityServiceTest, Base64RoundTripsAnyBytesAndRejectsGarbageUntouched) {
  std::string decoded;
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("\0\xff\n", 3)}) {
    ASSERT_TRUE(SecurityService::base64Decode(SecurityService::base64Encode(bytes), &decoded));
    EXPECT_EQ(bytes, decoded);
  }
  EXPECT_TRUE(SecurityService::base64Decode("Zm9v\nYmFy\r\n", &decoded));
  for (const std::string bad : {"Zm9", "Zm9v!mFy", "Zg==Zg==", "=Zm9", "Z===", "Zm9vYmFy\x01"}) {
    EXPECT_FALSE(SecurityService::base64Decode(bad, &decoded)) << bad;
    EXPECT_EQ("foobar", decoded);
  }
}

TEST_F(SecurityServiceTest, StoresOnlyCertificatesAndLeavesNoTemporaryFile) {
  const auto slot = Types::CertificateIdType::Cert0_Client_Target;
  const std::string pem = zem_test::readFile(zem_test::rsaKeys().certificate);
  EXPECT_TRUE(security_->storeCertificate(slot, pem));
  for (const std::string& bad : {std::string(), std::string("x"), zem_test::readFile(zem_test::rsaKeys().key),
                                 pem + std::string(SecurityService::kMaxSlotSize, '\n')}) {
    EXPECT_FALSE(security_->storeCertificate(slot, bad));
  }
  EXPECT_EQ(pem, security_->readCertificate(slot));
  EXPECT_EQ("Cert0_Client_Target\n", zem_test::capture("ls -A " + certificates_.getPath()));
}

// Every signature verdict in one table: the slot's certificate (PEM or DER, RSA or EC) against
// the entry's signature. The refusal text is the contract the job log shows.
TEST_F(SecurityServiceTest, ChecksEntrySignaturesAgainstTheSigningCertificate) {
  const File der(folder_, "ec.der");
  ASSERT_EQ(0, zem_test::run("openssl x509 -in " + zem_test::ecKeys().certificate.getPath() + " -outform DER -out " +
                             der.getPath()));
  const std::string rsa = zem_test::readFile(zem_test::rsaKeys().certificate);
  const std::string good = signWith(zem_test::rsaKeys(), payload_);
  const struct {
    const char* what;
    std::string certificate;
    std::string signature;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"RSA, wrapped Base64 as openssl writes it", rsa, good, ""},
      {"EC certificate stored as DER", zem_test::readFile(der), signWith(zem_test::ecKeys(), payload_), ""},
      {"missing", rsa, "", "(missing signature)"},
      {"other key", rsa, signWith(zem_test::otherRsaKeys(), payload_), "(wrong signature"},
      {"other content", rsa, signWith(zem_test::rsaKeys(), payload_ + "!"), "(wrong signature"},
      {"EC signature, RSA certificate", rsa, signWith(zem_test::ecKeys(), payload_), "(wrong signature"},
      {"not Base64", rsa, "%%%%", "(the signature is not valid Base64)"},
      {"truncated", rsa, good.substr(0, 40), "(wrong signature"},
  };
  const File signedFile(folder_, "signed.bin");
  zem_test::writeFile(signedFile, payload_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(security_->storeCertificate(kSigning, c.certificate));
    const std::string why = refusal(c.signature);
    const std::string expected = "File cannot be extracted for security reasons: task.xml " + c.refusal;
    EXPECT_EQ(c.refusal.empty() ? "" : expected, why.substr(0, c.refusal.empty() ? why.size() : expected.size()));
    // The check of an entry held in memory and of an extracted file give the same verdict.
    Security::ValidationContext direct("c.zip", "task.xml", nullptr);
    const int key = SecurityService::kSigningKeyNumber;
    EXPECT_EQ(verdict([&] { security_->verifySignature(signedFile, c.signature, key, direct); }),
              verdict([&] { security_->verifySignature(std::string_view(payload_), c.signature, key, direct); }));
  }
  Security::ValidationContext context("c.zip", "task.xml", nullptr);
  EXPECT_THROW(security_->verifySignature(File(folder_, "to-sign.bin"), good, 7, context), SecurityException);
}

// Fails closed: only an absent slot file in development mode skips the check (one WARN per
// container); an absent slot outside development mode, or a slot that exists but cannot be read
// or parsed, refuses even a well-signed entry, and containerRefusal() says so before any entry.
TEST_F(SecurityServiceTest, OnlyAnAbsentSigningSlotInDevelopmentModeSkipsTheCheck) {
  const File elsewhere(folder_, "ca.pem");
  zem_test::writeFile(elsewhere, zem_test::readFile(zem_test::rsaKeys().certificate));
  const struct {
    const char* what;
    std::string shell;    // makes the slot, in the certificate folder
    bool development;     // zem-host --development
    const char* outcome;  // "" accepted; else a part of the refusal
  } cases[] = {
      {"absent", "true", true, ""},
      {"absent, no development mode", "true", false, "has no file and zem-host runs without --development"},
      {"dangling link", "ln -s missing Cert2_Signing_CA", true, "cannot be read (No such file or directory)"},
      {"folder", "mkdir Cert2_Signing_CA", true, "cannot be read (not a regular file)"},
      {"link loop", "ln -s Cert2_Signing_CA Cert2_Signing_CA", true,
       "cannot be read (Too many levels of symbolic links)"},
      {"FIFO", "mkfifo Cert2_Signing_CA", true, "cannot be read (not a regular file)"},
      {"empty file", ": > Cert2_Signing_CA", true, "cannot be read (the file is empty)"},
      {"oversized", "head -c 70000 /dev/zero > Cert2_Signing_CA", true, "cannot be read (larger than 65536 bytes)"},
      {"garbage", "echo garbage > Cert2_Signing_CA", true, "holds no PEM or DER X.509 certificate"},
      {"link to a certificate", "ln -s " + elsewhere.getPath() + " Cert2_Signing_CA", false, ""},
  };
  const std::string good = signWith(zem_test::rsaKeys(), payload_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScopedTrustBoundaries trust({{}, {}, c.development});
    ASSERT_EQ(0, zem_test::run("cd " + certificates_.getPath() + " && rm -rf Cert2_Signing_CA && " + c.shell));
    kest::testing::LogCapture log;
    const bool absent = std::string(c.what).rfind("absent", 0) == 0;
    const std::string why = refusal(absent ? "d3Jvbmc=" : good);
    EXPECT_NE(std::string::npos, why.find(c.outcome)) << why;
    EXPECT_EQ(why.empty(), std::string(c.outcome).empty()) << why;
    EXPECT_EQ(why.empty(), why.find("every container is refused") == std::string::npos) << why;
    EXPECT_EQ(absent && c.development ? 1u : 0u, log.count(log4cplus::WARN_LOG_LEVEL, "development mode"));
    const std::string unit = security_->containerRefusal();
    EXPECT_NE(std::string::npos, unit.find(c.outcome)) << unit;
    EXPECT_EQ(unit.empty(), std::string(c.outcome).empty()) << unit;
  }
}

TEST_F(SecurityServiceTest, SignsFilesWithTheDeviceKeySoThatOpensslVerifiesThem) {
  const File file(folder_, "result.xml");
  zem_test::writeFile(file, "<result/>");
  EXPECT_EQ("", security_->signFile(file));  // no device key: unsigned packages
  // An EC key (RSA device keys: CtpTaskTest).
  ASSERT_TRUE(zem_test::ecKeys().key.copyTo(security_->getDeviceKeyFile()));
  EXPECT_TRUE(zem_test::verify(zem_test::ecKeys(), file, security_->getSignatureGenerator().sign(file)));
  kest::testing::LogCapture log;
  zem_test::writeFile(security_->getDeviceKeyFile(),
                      "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ("", security_->signFile(file));
  EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "device.key"));
}

}  // namespace
