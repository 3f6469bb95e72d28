/*
 * Runs the code that keeps a node's certificate and private key as two files with a common path
 * prefix. Each test works in its own temporary directory, made before it and deleted after it. The
 * tests let LoadOrCreateIdentity write a good pair, change the files on disk, then call it again
 * to see whether the pair is reused or refused. A refusal must name the bad file and leave both
 * untouched, and the LoadOrGenIdentityPath wrapper turns it into an exit with code 1.
 */
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/profile/identity_files.h"
#include "internal/base/files.h"

namespace drovantis::agent {
namespace {

namespace fs = std::filesystem;

class IdentityDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "identity-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so it needs a writable string, not a
    // literal.
    dir_ = mkdtemp(tmpl.data());
    prefix_ = dir_ + "/identity";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Cert() const { return prefix_ + ".cert"; }
  std::string Key() const { return prefix_ + ".key"; }
  // A path that cannot be read gives a fixed text, so the before and after comparisons also work
  // when a directory, FIFO or link stands there.
  std::string Read(const std::string& p) const {
    auto r = base::ReadStateFile(p);  // never waits on a planted FIFO
    return r ? *r : "<unreadable>";
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so a stray special bit also fails the 0600 check.
    return st.st_mode & 07777;
  }

  std::string dir_;
  std::string prefix_;
};

TEST_F(IdentityDir, CreatedOnceThenKeptAcrossRestarts) {
  auto first = LoadOrCreateIdentity(prefix_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Mode(Cert()), 0600u);
  EXPECT_EQ(Mode(Key()), 0600u);
  std::string pem = Read(Cert());
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n")) << pem;
  // The search starts at offset 1 to skip the header already matched at 0. A hit would mean a
  // second PEM block.
  EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos);
  // The key file holds the 64 raw bytes of Priv, with no PEM wrapping or newline.
  EXPECT_EQ(Read(Key()), std::string(reinterpret_cast<const char*>(first->Priv.data()), 64));
  // With a null buffer OpenSSL allocates the string, so the test has to release it with
  // OPENSSL_free.
  char* subject = X509_NAME_oneline(X509_get_subject_name(first->Cert.get()), nullptr, 0);
  EXPECT_STREQ(subject, "/CN=node");
  OPENSSL_free(subject);

  // Nothing but the two files is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  auto again = LoadOrCreateIdentity(prefix_);
  ASSERT_TRUE(again) << again.error().Message();
  // Equal key and certificate bytes show that the second call read the files; a fresh pair would
  // have another key.
  EXPECT_EQ(again->Priv, first->Priv);
  EXPECT_EQ(again->DER, first->DER);

  // This variant takes the directory and finds the same pair under the name "identity" in it.
  pki::Identity node = LoadOrGenIdentity(dir_);
  EXPECT_EQ(node.Priv, first->Priv);
}

TEST_F(IdentityDir, DamagedFilesAreRefusedAndLeftAlone) {
  auto other = pki::Generate("node");
  ASSERT_TRUE(other);
  struct Case {
    std::string what;
    std::function<void([[maybe_unused]] const std::string& cert, [[maybe_unused]] const std::string& key)> damage;
    // Selects the path that the error has to start with.
    bool names_key;  // else the certificate
    std::string want;
  };
  const std::vector<Case> cases = {
      {"key cut to a bare seed",
       []([[maybe_unused]] const std::string& cert, [[maybe_unused]] const std::string& key) { fs::resize_file(key, 32); }, true, "неверный размер приватного ключа 32"},
      {"key of another identity",
       [&]([[maybe_unused]] const std::string& cert, [[maybe_unused]] const std::string& key) {
         // The foreign key has the right length, so the size check passes and only the comparison
         // with the certificate can refuse it.
         ASSERT_TRUE(base::WriteFile(key, std::string(reinterpret_cast<const char*>(other->Priv.data()), 64), 0600));
       },
       true, "не соответствует сертификату"},
      {"certificate not PEM",
       []([[maybe_unused]] const std::string& cert, [[maybe_unused]] const std::string& key) { ASSERT_TRUE(base::WriteFile(cert, "garbage", 0600)); }, false,
       "нет PEM-блока"},
      {"certificate block damaged",
       []([[maybe_unused]] const std::string& cert, [[maybe_unused]] const std::string& key) {
         // The BEGIN and END markers are in order, so a block is found and the refusal has to come
         // from parsing the certificate.
         ASSERT_TRUE(base::WriteFile(cert, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0600));
       },
       false, "pki: parse cert: "},
      {"certificate missing, key kept", []([[maybe_unused]] const std::string& cert, [[maybe_unused]] const std::string& key) { fs::remove(cert); }, false, "отсутствует"},
      {"key missing, certificate kept", []([[maybe_unused]] const std::string& cert, [[maybe_unused]] const std::string& key) { fs::remove(key); }, true, "отсутствует"},
      {"certificate unreadable",
       []([[maybe_unused]] const std::string& cert, [[maybe_unused]] const std::string& key) {
         fs::remove(cert);
         fs::create_directory(cert);
       },
       false, "identity: "},
      // Planted in place of a file: a FIFO would hang start-up, a link hand
      // the identity to another file.
      {"key is a FIFO",
       []([[maybe_unused]] const std::string& cert, [[maybe_unused]] const std::string& key) {
         fs::remove(key);
         ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
       },
       true, "не обычный файл"},
      {"certificate is a link",
       [this]([[maybe_unused]] const std::string& cert, [[maybe_unused]] const std::string& key) {
         // The link leads to the original good certificate, so the refusal is about the link and
         // not the content.
         fs::rename(cert, dir_ + "/elsewhere.cert");
         fs::create_symlink(dir_ + "/elsewhere.cert", cert);
       },
       false, "не обычный файл"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row before may have left a directory, FIFO or link here. Both paths must go, since one
    // half without the other is refused instead of created anew.
    fs::remove_all(Cert());
    fs::remove_all(Key());
    ASSERT_TRUE(LoadOrCreateIdentity(prefix_));
    c.damage(Cert(), Key());
    // Taken after the damage, so the later comparison shows that the refusal repaired nothing.
    std::string cert_before = Read(Cert());
    std::string key_before = Read(Key());

    auto got = LoadOrCreateIdentity(prefix_);
    ASSERT_FALSE(got);
    const std::string& msg = got.error().Message();
    EXPECT_TRUE(msg.starts_with("identity: " + (c.names_key ? Key() : Cert()) + ": ")) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    EXPECT_EQ(Read(Cert()), cert_before);
    EXPECT_EQ(Read(Key()), key_before);
  }
}

TEST_F(IdentityDir, FatalWhenRefused) {
  ASSERT_TRUE(LoadOrCreateIdentity(prefix_));
  // Grows the 64-byte key by one zero byte, which gives it a wrong size.
  fs::resize_file(Key(), 65);
  // This style starts the test binary again for the child instead of only forking, which matters
  // when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoadOrGenIdentityPath(prefix_), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(fs::file_size(Key()), 65u);
}

TEST_F(IdentityDir, FatalWhenTheFilesCannotBeWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent directory does not exist, so the pair cannot be created. The empty pattern accepts
  // whatever is printed to stderr.
  EXPECT_EXIT(LoadOrGenIdentityPath(dir_ + "/no-such-dir/identity"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace drovantis::agent
