/*
 * Runs whole updates against a fake update site and a real program file in a temporary install
 * folder, so feed request, signature check, download and file replacement are exercised together.
 * Most tests arrange what the site serves, build an updater that believes it is version 0.3.7, and
 * drive check(), download() and install() in that order, directly or through update_once(). A
 * refusal is judged by three things: which step failed, that the program file still reads "program
 * 0.3.7", and that no staged file stays beside it. The last test needs no site and covers only
 * what Updater::create() accepts.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/crypto.h"
#include "platform/testing/minisign_signer.h"
#include "platform/update/self_update.h"
#include "testing/fake_update_site.h"
#include "testing/file_text.h"

namespace morvik::platform {
namespace {

using morvik::test::FakeUpdateSite;
using morvik::test::read_text;
using test::MinisignSigner;

// Goes through char8_t so that the bytes are read as UTF-8 on every system; a path built from a
// plain std::string on Windows would be read in the active code page.
std::filesystem::path u8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// GoogleTest builds a new fixture object for each test, so the site, its request counters and the
// signing key are not shared between tests. The program file's text and the version given to the
// updater both say 0.3.7 and must change together.
class SelfUpdate : public testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time out of each other's folders, which
    // matters because TearDown() deletes the whole tree.
    dir_ = std::filesystem::temp_directory_path() / u8("morvik-update-" + random_hex(6));
    std::filesystem::create_directories(dir_ / "install");
    program_path_ = dir_ / "install" / "morvik";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anything reads or replaces the file.
    std::ofstream(program_path_) << "program 0.3.7";
    // 14 + 1000 = 1014 bytes: long enough that cutting the download at 100 bytes, or limiting it
    // to 10, really takes effect.
    site_.package = "program 0.3.8 " + std::string(1000, 'x');
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The limits are a parameter so that a test can shrink just one of them and keep the defaults
  // for the rest.
  Updater updater(UpdaterLimits limits = {}) {
    auto made = Updater::create({.endpoints = {site_.endpoint()},
                                 .public_key = signer_.public_key_base64(),
                                 .windows_install_mode = "passive"},
                                "0.3.7", make_program_file(program_path_), limits);
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }

  // Everything in the install folder besides the program: nothing may stay behind.
  size_t leftovers() const {
    // Counts the folder's entries and takes off one for the program. If the program itself were
    // gone, 0 - 1 would wrap to a huge size_t, so a comparison with 0 would still fail.
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_ / "install"),
                                             std::filesystem::directory_iterator())) -
           1;
  }

  // Runs the check, download and install of a found update; the first failure's text.
  std::expected<void, std::string> update_once(const Updater& u) {
    // Errors of check() and download() get the step's name in front, which the tests match on; an
    // error of install() is passed on unchanged.
    auto found = u.check();
    if (!found) return std::unexpected("check: " + found.error());
    // The outer level was an error; the inner optional being empty means the feed answered but
    // offers nothing newer. It becomes a failure here so that callers see one kind of "not
    // updated".
    if (!*found) return std::unexpected(std::string("no update"));
    auto package = u.download(**found);
    // The package is a local, so its staged file handle is released when this function returns,
    // and a caller may count leftovers straight away.
    if (!package) return std::unexpected("download: " + package.error());
    return u.install(*package);
  }

  FakeUpdateSite site_;
  MinisignSigner signer_;
  std::filesystem::path dir_;
  std::filesystem::path program_path_;
};

TEST_F(SelfUpdate, SignedNewerPackageIsVerifiedAndInstalled) {
  // The signature covers the package bytes as they are now, so site_.package must have its final
  // value before this call.
  site_.offer("0.3.8", signer_.sign_release(site_.package, "0.3.8"));
  const Updater u = updater();
  auto found = u.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->current_version, "0.3.7");
  EXPECT_EQ((*found)->version, "0.3.8");
  // Comparing the whole vector proves two things: the placeholders were filled (for example
  // "linux-x86_64") and the feed was asked exactly once.
  EXPECT_EQ(site_.feed_requests,
            std::vector<std::string>{update_target_name() + "-" + update_arch_name()});
  auto package = u.download(**found);
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(read_text(program_path_), "program 0.3.7") << "nothing installed before install()";
  ASSERT_TRUE(u.install(*package));
  EXPECT_EQ(read_text(program_path_), site_.package);
  package->file.reset();
  // The package was staged in this same folder, so once its handle is released only the program
  // may remain.
  EXPECT_EQ(leftovers(), 0u);
}

// One package signed by Debian's minisign tool, so the format is minisign's own, not only ours.
TEST_F(SelfUpdate, PackageSignedByTheMinisignToolVerifies) {
  // The backslash is the preferred separator only on Windows, so this tells the system apart at
  // run time without an #ifdef.
  if (std::filesystem::path::preferred_separator == '\\')
    GTEST_SKIP() << "the minisign tool is a program of the Linux host";
  const auto keys = dir_ / "keys";
  std::filesystem::create_directories(keys);
  const auto pkg = keys / "morvik";
  std::ofstream(pkg, std::ios::binary) << site_.package;
  // -W makes a key without a password; otherwise the tool would prompt for one and the test could
  // not run unattended.
  const std::string gen = "minisign -G -W -f -p '" + (keys / "pub").string() + "' -s '" +
                          (keys / "sec").string() + "' >/dev/null 2>&1";
  // The trusted comment is given with -t because the tool's default one names neither a version
  // nor a target, and check() would refuse it. The tool writes its result to the package's name
  // plus ".minisig".
  const std::string sign = "minisign -S -s '" + (keys / "sec").string() + "' -m '" + pkg.string() +
                           "' -t 'version:0.3.8 target:" + update_package_target() +
                           "' >/dev/null 2>&1";
  // The key pair has to exist before signing, which reads the secret key from the file this
  // command writes.
  ASSERT_EQ(std::system(gen.c_str()), 0);
  ASSERT_EQ(std::system(sign.c_str()), 0);
  site_.offer("0.3.8", read_text(keys / "morvik.minisig"));
  // The configured key is the base64 of the whole public-key file, its comment line included, and
  // not just the key line inside it.
  auto made = Updater::create({.endpoints = {site_.endpoint()},
                               .public_key = base64_standard(as_bytes(read_text(keys / "pub")))},
                              "0.3.7", make_program_file(program_path_));
  ASSERT_TRUE(made) << made.error();
  auto done = update_once(*made);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(program_path_), site_.package);
}

TEST_F(SelfUpdate, NothingIsInstalledFromABadFeedOrPackage) {
  MinisignSigner other;
  // Each case spoils one thing and names the step that must notice it; failing_step is compared
  // with the start of update_once()'s error text.
  const struct Case {
    const char* what;
    std::function<void(FakeUpdateSite&, const MinisignSigner&)> arrange;
    const char* failing_step;  // "check", "download" or "no update"
  } cases[] = {
      // The trusted comment is checked with the feed, so another key is refused before the
      // download.
      {"signature by another key",
       [&](FakeUpdateSite& s, const MinisignSigner&) {
         s.offer("0.3.8", other.sign_release(s.package, "0.3.8"));
       },
       "check"},
      {"signature of other bytes",
       [](FakeUpdateSite& s, const MinisignSigner& k) {
         // The trusted comment is validly signed and names the right release, so check() passes;
         // only comparing the signature with the downloaded bytes can reveal the mismatch.
         s.offer("0.3.8", k.sign_release("other bytes", "0.3.8"));
       },
       "download"},
      {"truncated download",
       [](FakeUpdateSite& s, const MinisignSigner& k) {
         s.offer("0.3.8", k.sign_release(s.package, "0.3.8"));
         s.truncate_at = 100;
       },
       "download"},
      {"older version",
       [](FakeUpdateSite& s, const MinisignSigner& k) { s.offer("0.3.6", k.sign(s.package)); },
       "no update"},
      {"same version",
       [](FakeUpdateSite& s, const MinisignSigner& k) { s.offer("0.3.7", k.sign(s.package)); },
       "no update"},
      {"pre-release of the same version",
       [](FakeUpdateSite& s, const MinisignSigner& k) { s.offer("0.3.7-rc.1", k.sign(s.package)); },
       "no update"},
      {"no update (204)", [](FakeUpdateSite& s, const MinisignSigner&) { s.feed_status = 204; },
       "no update"},
      {"feed error status", [](FakeUpdateSite& s, const MinisignSigner&) { s.feed_status = 500; },
       "check"},
      {"malformed JSON",
       [](FakeUpdateSite& s, const MinisignSigner&) { s.feed_body = R"({"version": "0.3.8",)"; },
       "check"},
      {"version not semantic",
       [](FakeUpdateSite& s, const MinisignSigner& k) { s.offer("latest", k.sign(s.package)); },
       "check"},
      {"signature not base64",
       [](FakeUpdateSite& s, const MinisignSigner&) {
         // Written by hand because the signature field itself must be invalid: "%" is not in the
         // base64 alphabet.
         s.feed_body = nlohmann::json{
             {"version", "0.3.8"},
             {"url", s.url() + "/pkg/morvik"},
             {"signature",
              "%%%"}}.dump();
       },
       "check"},
      {"package over plain http to another host",
       [](FakeUpdateSite& s, const MinisignSigner& k) {
         // Version and signature are both good here, so the package URL is the only reason to
         // refuse. The address belongs to a range reserved for documentation.
         s.feed_body =
             nlohmann::json{
                 {"version", "0.3.8"},
                 {"url", "http://203.0.113.9/pkg/morvik"},
                 {"signature", base64_standard(as_bytes(k.sign_release(s.package, "0.3.8")))}}
                 .dump();
       },
       "check"},
      {"redirect to another host",
       [](FakeUpdateSite& s, const MinisignSigner&) {
         s.redirect_to = "https://203.0.113.9/latest.json";
       },
       "check"},
      {"oversized feed",
       [](FakeUpdateSite& s, const MinisignSigner& k) {
         s.offer("0.3.8", k.sign_release(s.package, "0.3.8"));
         // Inserting at index 1, just after the opening brace, keeps the feed valid JSON with an
         // extra key that would otherwise be ignored. Its 100 KiB of padding exceeds the default
         // 64 KiB limit, so size alone causes the refusal.
         s.feed_body.insert(1, "\"pad\":\"" + std::string(100 * 1024, ' ') + "\",");
       },
       "check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Undoes what the previous case set, or a 500 status or redirect would leak into the next
      // one. feed_body is not reset: the cases that depend on it set it themselves.
      std::lock_guard lock(site_.mutex);
      site_.feed_status = 200;
      site_.truncate_at = std::string::npos;
      site_.redirect_to.clear();
    }
    c.arrange(site_, signer_);
    // The counter runs on through all cases, so only the difference within one case is meaningful.
    const int packages_before = site_.package_requests;
    auto done = update_once(updater());
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(c.failing_step)) << done.error();
    EXPECT_EQ(read_text(program_path_), "program 0.3.7");
    EXPECT_EQ(leftovers(), 0u);
    // Wrapped in a string_view to compare the text; two const char* would compare by address.
    // Cases refused earlier must not have fetched the package at all.
    if (std::string_view(c.failing_step) != "download") {
      EXPECT_EQ(site_.package_requests, packages_before);
    }
  }
}

// The feed is not signed; the version that decides "newer" is the one the signature's trusted
// comment names. A package the maker signed for an older release, or for another system, is
// never offered, whatever version the feed puts beside it.
TEST_F(SelfUpdate, OnlyTheSignedReleaseOfTheOfferedVersionForThisTargetIsOffered) {
  const std::string own = update_package_target();
  // Picks whichever target this build is not, so the case is a real mismatch on both systems.
  const std::string other_target = own == "windows-x86_64" ? "linux-x86_64" : "windows-x86_64";
  const std::string old_package = "program 0.3.5 with a known flaw";
  const struct Case {
    const char* what;
    std::string feed_version;
    std::string package;
    std::string signature;
    std::string says;
  } cases[] = {
      {"an older signed package offered as newer", "9.9.9", old_package,
       signer_.sign_release(old_package, "0.3.5"),
       "피드의 버전 9.9.9과(와) 서명된 버전 0.3.5이(가) 다름"},
      {"a version not matching the feed", "0.3.8", site_.package,
       signer_.sign_release(site_.package, "0.3.9"),
       "피드의 버전 0.3.8과(와) 서명된 버전 0.3.9이(가) 다름"},
      {"a trusted comment without a version", "0.3.8", site_.package,
       signer_.sign(as_bytes(site_.package), "target:" + own), "신뢰 주석에 버전이 없음"},
      {"minisign's default comment", "0.3.8", site_.package,
       signer_.sign(as_bytes(site_.package), "timestamp:1765000000\tfile:morvik\thashed"),
       "신뢰 주석에 버전이 없음"},
      {"a trusted comment without a target", "0.3.8", site_.package,
       signer_.sign(as_bytes(site_.package), "version:0.3.8"), "신뢰 주석에 대상이 없음"},
      {"another target", "0.3.8", site_.package,
       signer_.sign_release(site_.package, "0.3.8", other_target),
       "서명된 대상 " + std::string(other_target) + "이(가) 이 프로그램의 대상 " + own},
      {"the version named twice", "0.3.8", site_.package,
       signer_.sign(as_bytes(site_.package), "version:0.3.8 version:0.3.5 target:" + own),
       "version이(가) 두 번 있음"},
      {"a signed version that is not a version", "0.3.8", site_.package,
       signer_.sign(as_bytes(site_.package), "version:latest target:" + own),
       "서명된 버전 latest이(가) 유의적 버전이 아님"},
      {"the trusted comment altered after signing", "9.9.9", old_package,
       [&] {
         // Both texts are 13 characters, so the file keeps its layout. The altered comment now
         // agrees with the feed's 9.9.9, and only the signature over the trusted comment gives the
         // change away.
         std::string file = signer_.sign_release(old_package, "0.3.5");
         const size_t at = file.find("version:0.3.5");
         return file.replace(at, 13, "version:9.9.9");
       }(),
       "신뢰 주석 서명 검증 실패"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(site_.mutex);
      site_.package = c.package;
    }
    site_.offer(c.feed_version, c.signature);
    const Updater u = updater();
    auto found = u.check();
    ASSERT_FALSE(found) << "offered " << (*found ? (*found)->version : "nothing");
    EXPECT_TRUE(found.error().starts_with("업데이트를 설치하지 않음 — ")) << found.error();
    // The specific reason is checked too, because a case refused for another reason would
    // otherwise pass unnoticed.
    EXPECT_NE(found.error().find(c.says), std::string::npos) << found.error();
    // download() holds to the same rule for an update it is handed directly.
    auto package = u.download({.current_version = "0.3.7",
                               .version = c.feed_version,
                               .url = site_.url() + "/pkg/morvik",
                               .signature = c.signature});
    ASSERT_FALSE(package);
    EXPECT_TRUE(package.error().starts_with("업데이트를 설치하지 않음 — ")) << package.error();
    // An absolute 0 works here because no case so far, through check() or download(), may reach
    // the package.
    EXPECT_EQ(site_.package_requests, 0) << "refused before anything is downloaded";
    EXPECT_EQ(read_text(program_path_), "program 0.3.7");
    EXPECT_EQ(leftovers(), 0u);
  }

  // A release signed as older than the running program is refused by download() too.
  auto older = updater().download({.current_version = "0.3.7",
                                   .version = "0.3.5",
                                   .url = site_.url() + "/pkg/morvik",
                                   .signature = signer_.sign_release(old_package, "0.3.5")});
  ASSERT_FALSE(older);
  // Version and target agree with the signature in this call, which leaves "not newer than 0.3.7"
  // as the only ground for refusal.
  EXPECT_NE(older.error().find("서명된 버전 0.3.5이(가) 현재 버전 0.3.7보다 새롭지 않음"),
            std::string::npos)
      << older.error();

  // Fields besides the version and the target (minisign's own, tab-separated) are allowed.
  {
    std::lock_guard lock(site_.mutex);
    site_.package = "program 0.3.8";
  }
  // Tabs must separate fields just as spaces do, and the unknown timestamp field must be skipped.
  site_.offer("0.3.8", signer_.sign(as_bytes(site_.package),
                                    "timestamp:1765000000\tversion:0.3.8\ttarget:" + own));
  auto done = update_once(updater());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(program_path_), "program 0.3.8");
}

TEST_F(SelfUpdate, FeedThatNeverAnswersEndsWithinTheTimeLimit) {
  site_.hang_feed = true;
  // 300 ms replaces the default of 30 seconds, so the test ends quickly while still going through
  // the real timeout.
  auto found = updater({.feed_timeout = std::chrono::milliseconds(300)}).check();
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("업데이트 피드 요청 실패"), std::string::npos) << found.error();
  EXPECT_EQ(read_text(program_path_), "program 0.3.7");
}

TEST_F(SelfUpdate, PackageOverTheSizeLimitIsRefused) {
  site_.offer("0.3.8", signer_.sign_release(site_.package, "0.3.8"));
  // check() succeeds, as the feed is in order; the 1014-byte package then breaks the 10-byte
  // limit, hence the "download: " prefix below.
  auto done = update_once(updater({.package_max_bytes = 10}));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("download: 업데이트 패키지가 너무 큼")) << done.error();
  EXPECT_EQ(read_text(program_path_), "program 0.3.7");
  EXPECT_EQ(leftovers(), 0u);
}

TEST(SelfUpdateConfig, RefusesAConfigurationItCannotUse) {
  MinisignSigner signer;
  // No such file exists, and the last create() below must still succeed: building an updater does
  // not need the program file.
  auto program = make_program_file("/nonexistent/morvik");
  EXPECT_FALSE(Updater::create({.endpoints = {}, .public_key = signer.public_key_base64()}, "0.3.7",
                               program));
  EXPECT_FALSE(Updater::create({.endpoints = {"https://morvik.app/x.json"}, .public_key = "AAAA"},
                               "0.3.7", program));
  // The key and endpoint are fine; "0.3" fails because a semantic version needs three numbers.
  EXPECT_FALSE(Updater::create(
      {.endpoints = {"https://morvik.app/x.json"}, .public_key = signer.public_key_base64()}, "0.3",
      program));
  EXPECT_FALSE(Updater::create(
      {.endpoints = {"http://morvik.app/x.json"}, .public_key = signer.public_key_base64()},
      "0.3.7", program))
      << "the feed travels over https (plain http only on this computer)";
  auto made =
      Updater::create({.endpoints = {"https://morvik.app/dl/app/{{target}}-{{arch}}/latest.json"},
                       .public_key = signer.public_key_base64()},
                      "0.3.7", program);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->feed_url(), "https://morvik.app/dl/app/" + update_target_name() + "-" +
                                  update_arch_name() + "/latest.json");
}

}  // namespace
}  // namespace morvik::platform
