// SecurityService: certificate slots, Base64, container signatures made with the `openssl`
// command, development mode, and device signatures that `openssl` verifies.
#include <gtest/gtest.h>

#include <string>

#include "JobsTestSupport.h"
#include "kest/security/SecurityService.h"
#include "kest/task/CtpTask.h"
#include "kest/testing/LogCapture.h"
#include "kest/zip/ZipArchive.h"

namespace Types = Sarnet_Configuration::Types;
using Security::SecurityException;
using Security::SecurityService;

namespace {

constexpr auto kSigning = Types::CertificateIdType::Cert2_Signing_CA;

class SecurityServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jobs_test::prepareDevice();
    folder_ = jobs_test::freshFolder("security");
    certificates_ = File(folder_, "certs");
    ASSERT_TRUE(certificates_.mkdirs());
    security_ = std::make_unique<SecurityService>(certificates_.getPath());
  }

  void installSigningCertificate(const jobs_test::KeyPair& keys) {
    ASSERT_TRUE(security_->storeCertificate(kSigning, jobs_test::readFile(keys.certificate)));
  }

  // A container with `payload` as "task.xml", whose index entry carries `signature`.
  ZipArchive signedContainer(const std::string& name, const std::string& payload, const std::string& signature) {
    const File path(folder_, name);
    jobs_test::makeZip(path, {{"index.xml", jobs_test::indexDocument({{"TASK_REQUEST", "task.xml", signature}})},
                              {"task.xml", payload}});
    return ZipArchive::openForReading(path.getPath());
  }

  // Extracts "task.xml" as the factory does: the validator of the index entry, key number 2.
  File extractChecked(const ZipArchive& archive, const File& target) {
    const auto index =
        archive.extractXML<Types::TaskIndex>("index.xml", ZipArchive::nonDecryptor(), ZipArchive::nonValidator());
    const Types::TaskIndexEntry& entry = *index->elements_taskIndexEntry().at(0);
    return archive.extract(CtpTask::getFileNameOnDisk(entry, security_.get()), target, "task.xml",
                           CtpTask::getFileDecryptor(security_.get()),
                           CtpTask::getSignatureValidator(entry, security_.get(), SecurityService::kSigningKeyNumber));
  }

  std::string signWith(const jobs_test::KeyPair& keys, const std::string& payload) {
    const File file(folder_, "to-sign.bin");
    jobs_test::writeFile(file, payload);
    return jobs_test::opensslSign(keys, file);
  }

  File folder_;
  File certificates_;
  std::unique_ptr<SecurityService> security_;
};

TEST_F(SecurityServiceTest, Base64RoundTripsAnyBytesAndRejectsGarbage) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (const std::string& bytes :
       {std::string(), std::string("f"), std::string("fo"), std::string("foo"), all, std::string(5000, '\xff')}) {
    const std::string text = SecurityService::base64Encode(bytes);
    EXPECT_EQ(std::string::npos, text.find('\n'));
    std::string decoded = "untouched";
    ASSERT_TRUE(SecurityService::base64Decode(text, &decoded));
    EXPECT_EQ(bytes, decoded);
  }
  EXPECT_EQ("Zm9vYmFy", SecurityService::base64Encode("foobar"));
  std::string decoded;
  EXPECT_TRUE(SecurityService::base64Decode("Zm9v\nYmFy\r\n", &decoded));
  EXPECT_EQ("foobar", decoded);
  for (const std::string bad : {"Zm9", "Zm9v!mFy", "Zg==Zg==", "=Zm9", "Z===", "Zm9vYmFy\x01"}) {
    decoded = "untouched";
    EXPECT_FALSE(SecurityService::base64Decode(bad, &decoded)) << bad;
    EXPECT_EQ("untouched", decoded);
  }
}

TEST_F(SecurityServiceTest, StoresPemAndDerCertificatesDurablyAndRefusesAnythingElse) {
  const std::string pem = jobs_test::readFile(jobs_test::rsaKeys().certificate);
  const File der(folder_, "cert.der");
  ASSERT_EQ(0, jobs_test::run("openssl x509 -in " + jobs_test::rsaKeys().certificate.getPath() + " -outform DER -out " +
                              der.getPath()));
  const std::string derBytes = jobs_test::readFile(der);

  EXPECT_EQ("", security_->readCertificate(Types::CertificateIdType::Cert0_Client_Target));
  EXPECT_TRUE(security_->storeCertificate(Types::CertificateIdType::Cert0_Client_Target, pem));
  EXPECT_EQ(pem, security_->readCertificate(Types::CertificateIdType::Cert0_Client_Target));
  EXPECT_EQ(pem, jobs_test::readFile(File(certificates_, "Cert0_Client_Target")));
  EXPECT_TRUE(security_->storeCertificate(Types::CertificateIdType::Cert1_TLS_CA_Target_Server, derBytes));
  EXPECT_EQ(derBytes, jobs_test::readFile(File(certificates_, "Cert1_TLS_CA_Target_Server")));

  kest::testing::LogCapture log;
  for (const std::string& bad : {std::string(), std::string("not a certificate"), derBytes + "trailing",
                                 jobs_test::readFile(jobs_test::rsaKeys().key)}) {
    EXPECT_FALSE(security_->storeCertificate(Types::CertificateIdType::Cert0_Client_Target, bad));
  }
  EXPECT_EQ(pem, security_->readCertificate(Types::CertificateIdType::Cert0_Client_Target));
  EXPECT_EQ(4u, log.count(log4cplus::ERROR_LOG_LEVEL, "Cert0_Client_Target"));
  // Nothing but the two slots: no temporary file survives a write.
  EXPECT_EQ("Cert0_Client_Target\nCert1_TLS_CA_Target_Server\n", jobs_test::capture("ls " + certificates_.getPath()));
}

// Every signature verdict in one table: the slot's certificate (PEM or DER, RSA or EC) against
// the entry's signature. The refusal text is the contract the job log shows.
TEST_F(SecurityServiceTest, ChecksEntrySignaturesAgainstTheSigningCertificate) {
  const std::string payload = jobs_test::document("ResetZemDatabaseTaskDescription", "", "taskId=\"S1\"");
  const File der(folder_, "ec.der");
  ASSERT_EQ(0, jobs_test::run("openssl x509 -in " + jobs_test::ecKeys().certificate.getPath() + " -outform DER -out " +
                              der.getPath()));
  const std::string rsaPem = jobs_test::readFile(jobs_test::rsaKeys().certificate);
  const std::string good = signWith(jobs_test::rsaKeys(), payload);
  struct Case {
    const char* what;
    std::string certificate;
    std::string signature;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"RSA, wrapped Base64 as openssl writes it", rsaPem, good, ""},
      {"EC certificate stored as DER", jobs_test::readFile(der), signWith(jobs_test::ecKeys(), payload), ""},
      {"missing", rsaPem, "", "(missing signature)"},
      {"other key", rsaPem, signWith(jobs_test::otherRsaKeys(), payload), "(wrong signature"},
      {"other content", rsaPem, signWith(jobs_test::rsaKeys(), payload + "!"), "(wrong signature"},
      {"EC signature, RSA certificate", rsaPem, signWith(jobs_test::ecKeys(), payload), "(wrong signature"},
      {"not Base64", rsaPem, "%%%%", "(the signature is not valid Base64)"},
      {"truncated", rsaPem, good.substr(0, 40), "(wrong signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(security_->storeCertificate(kSigning, c.certificate));
    const ZipArchive archive = signedContainer("c.zip", payload, c.signature);
    const File target = jobs_test::freshFolder("target");
    try {
      const auto index =
          archive.extractXML<Types::TaskIndex>("index.xml", ZipArchive::nonDecryptor(), ZipArchive::nonValidator());
      const auto description = archive.extractXML<Types::TaskDescription>(
          "task.xml", CtpTask::getFileDecryptor(security_.get()),
          CtpTask::getSignatureValidator(*index->elements_taskIndexEntry()[0], security_.get(), 2));
      EXPECT_EQ("", c.refusal) << "accepted";
      EXPECT_EQ("S1", description->get_taskId());
    } catch (const SecurityException& e) {
      EXPECT_EQ(0u, std::string(e.what()).find("File cannot be extracted for security reasons: task.xml " + c.refusal))
          << e.what();
      EXPECT_NE("", c.refusal) << e.what();
    }
  }
  Security::ValidationContext context("c.zip", "task.xml", nullptr);
  EXPECT_THROW(security_->verifySignature(File(folder_, "to-sign.bin"), good, 7, context), SecurityException);
}

// Fails closed: only an absent slot file means development mode (one WARN per container, nothing
// checked); any slot that exists but cannot be read or parsed refuses even a well-signed entry.
TEST_F(SecurityServiceTest, OnlyAnAbsentSigningSlotMeansDevelopmentMode) {
  const File slot(certificates_, "Cert2_Signing_CA");
  const std::string pem = jobs_test::readFile(jobs_test::rsaKeys().certificate);
  const File elsewhere(folder_, "ca.pem");
  jobs_test::writeFile(elsewhere, pem);
  struct Case {
    const char* what;
    std::string shell;    // makes the slot; run in the certificate folder
    const char* outcome;  // "dev": accepted with the WARN; "ok": checked and accepted; else refusal text
  };
  const Case cases[] = {
      {"absent", "true", "dev"},
      {"dangling link", "ln -s missing Cert2_Signing_CA", "cannot be read (No such file or directory)"},
      {"folder", "mkdir Cert2_Signing_CA", "cannot be read (not a regular file)"},
      {"link loop", "ln -s Cert2_Signing_CA Cert2_Signing_CA", "cannot be read (Too many levels of symbolic links)"},
      {"FIFO", "mkfifo Cert2_Signing_CA", "cannot be read (not a regular file)"},
      {"empty file", ": > Cert2_Signing_CA", "cannot be read (the file is empty)"},
      {"oversized", "head -c 70000 /dev/zero > Cert2_Signing_CA", "cannot be read (larger than 65536 bytes)"},
      {"garbage", "echo garbage > Cert2_Signing_CA", "holds no PEM or DER X.509 certificate"},
      {"link to a certificate", "ln -s " + elsewhere.getPath() + " Cert2_Signing_CA", "ok"},
  };
  const File entry(folder_, "entry.bin");
  jobs_test::writeFile(entry, "payload");
  const std::string good = signWith(jobs_test::rsaKeys(), "payload");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, jobs_test::run("cd " + certificates_.getPath() + " && rm -rf Cert2_Signing_CA && " + c.shell));
    kest::testing::LogCapture log;
    Security::ValidationContext context("c.zip", "entry.bin", nullptr);
    const std::string outcome = c.outcome;
    try {
      security_->verifySignature(entry, good, SecurityService::kSigningKeyNumber, context);
      EXPECT_TRUE(outcome == "dev" || outcome == "ok") << "accepted";
    } catch (const SecurityException& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(outcome)) << e.what();
      EXPECT_NE(std::string::npos, std::string(e.what()).find("every container is refused")) << e.what();
    }
    EXPECT_EQ(outcome == "dev" ? 1u : 0u, log.count(log4cplus::WARN_LOG_LEVEL, "development mode"));
  }
}

TEST_F(SecurityServiceTest, DevelopmentModeWarnsOncePerContainer) {
  kest::testing::LogCapture log;
  const ZipArchive first = signedContainer("first.zip", "one", "");
  const ZipArchive copy = first;
  extractChecked(first, jobs_test::freshFolder("target"));
  extractChecked(copy, jobs_test::freshFolder("target"));
  EXPECT_EQ(1u, log.count(log4cplus::WARN_LOG_LEVEL, "development mode")) << log.dump();
  EXPECT_TRUE(log.contains(log4cplus::WARN_LOG_LEVEL, File(folder_, "first.zip").getPath()));
  const ZipArchive second = signedContainer("second.zip", "two", "d3Jvbmc=");  // not checked
  EXPECT_EQ("two", jobs_test::readFile(extractChecked(second, jobs_test::freshFolder("target"))));
  EXPECT_EQ(2u, log.count(log4cplus::WARN_LOG_LEVEL, "development mode"));
}

TEST_F(SecurityServiceTest, SignsFilesWithTheDeviceKeySoThatOpensslVerifiesThem) {
  const File file(folder_, "result.xml");
  jobs_test::writeFile(file, "<result/>");
  EXPECT_EQ("", security_->signFile(file));
  EXPECT_TRUE(security_->getSignatureGenerator().sign(file).empty());

  for (const jobs_test::KeyPair* keys : {&jobs_test::rsaKeys(), &jobs_test::ecKeys()}) {
    SCOPED_TRACE(keys->key.getPath());
    ASSERT_TRUE(keys->key.copyTo(security_->getDeviceKeyFile()));
    const std::string signature = security_->signFile(file);
    ASSERT_FALSE(signature.empty());
    EXPECT_TRUE(jobs_test::opensslVerify(*keys, file, signature));
    EXPECT_FALSE(jobs_test::opensslVerify(jobs_test::otherRsaKeys(), file, signature));
    EXPECT_TRUE(jobs_test::opensslVerify(*keys, file, security_->getSignatureGenerator().sign(file)));
  }

  kest::testing::LogCapture log;
  jobs_test::writeFile(security_->getDeviceKeyFile(),
                       "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ("", security_->signFile(file));
  EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "device.key"));
  // Names are kept as they are.
  EXPECT_EQ("LOGS/zemlog.txt", security_->mapFileName("LOGS/zemlog.txt"));
  EXPECT_EQ("LOGS/zemlog.txt", security_->getFileNameOnDisk("LOGS/zemlog.txt"));
}

}  // namespace
