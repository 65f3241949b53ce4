// Stored fingers: listing in enrollment order, the all-users listing, rename, delete,
// delete-all, the busy refusal and the name checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "err_checks.h"
#include "file_ops.h"
#include "service_support.h"
#include "zv4471/device_bus.h"

namespace zvtest {
namespace {

// Passed as the user id, this makes ListFingers return file paths from the whole store instead of
// one user's finger names.
const std::string kAll = zv4471::kAllUsersId;
using Names = std::vector<std::string>;

class FingersTest : public DemoTest {
 protected:
  // A gtest ASSERT needs a void function, so this helper checks the error with an EXPECT and still
  // returns the names for the caller to compare.
  Names list(const std::string& id) {
    auto [names, err] = demo_->ListFingers(kCall, id);
    EXPECT_NO_ERR(err);
    return names;
  }
  // access() follows links, so a dangling link would count as absent here; directories count as
  // present.
  bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
};

// The order c, a, b is neither alphabetical nor its reverse, so a listing sorted by name cannot
// pass.
TEST_F(FingersTest, ListedInEnrollmentOrder) {
  // File times are coarse: each file is made again until its time is past the one before.
  auto last = std::chrono::system_clock::time_point::min();
  for (const char* name : {"c", "a", "b"}) {
    for (;;) {
      write_file(file("u1", name), print_bytes(1));
      const auto made = zv::getCreationTime(file("u1", name));
      if (made > last) {
        last = made;
        break;
      }
      // Removing the file makes the next round create a new one; writing over it could keep the
      // old creation time.
      ASSERT_EQ(unlink(file("u1", name).c_str()), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_EQ(mkdir((store_ + "/u1/sub").c_str(), 0700), 0);  // directories are no fingers
  EXPECT_EQ(list("u1"), (Names{"c", "a", "b"}));
  // The heading reads "after sorting"; the sorted entries are logged too.
  EXPECT_TRUE(log_.has("========== 排序后 =========="));
  EXPECT_TRUE(log_.has("finfo.Name: c"));
  ASSERT_EQ(mkdir((store_ + "/empty").c_str(), 0700), 0);
  // An existing directory without files is an empty list and no error, unlike a missing directory.
  EXPECT_EQ(list("empty"), Names{});
}

TEST_F(FingersTest, NamesThatAreNotUtf8AreLeftOutAndKept) {
  // A file name that cannot go out in a reply (not UTF-8) is left out of both listings,
  // with a log line; the file stays.
  env_.os = "linux";
  // The device object receives env_ when it is built, so a changed os needs a new object.
  recreate();
  // The two names break UTF-8 differently: 0xff and 0xfe occur in no UTF-8 text, while 0xc3 opens
  // a two-byte sequence that ends too early.
  const std::string bad = "thumb-\xff\xfe", cut = "a\xc3";
  write_file(file("u1", "index"), {1});
  write_file(file("u1", bad), {1});
  write_file(file("u1", cut), {1});
  write_file(file("u1", "\xc3\xa9t\xc3\xa9"), {1});
  EXPECT_EQ(list("u1"), (Names{"index", "\xc3\xa9t\xc3\xa9"}));
  // The log line shows the bad bytes as escapes, so it stays readable text itself.
  EXPECT_TRUE(log_.has("\"thumb-\\xff\\xfe\" is not valid UTF-8: left out of the listing"));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The inner parentheses build a std::string first, because a char array and a literal cannot be
  // added.
  EXPECT_EQ(list(kAll), (Names{cwd + ("/" + file("u1", "index")), cwd + ("/" + file("u1", "\xc3\xa9t\xc3\xa9"))}));
  EXPECT_TRUE(exists(file("u1", bad)));
  EXPECT_TRUE(exists(file("u1", cut)));
}

TEST_F(FingersTest, MissingUserDirectory) {
  auto [names, err] = demo_->ListFingers(kCall, "nobody");
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(err.message(), "open " + store_ + "/nobody: no such file or directory");
  EXPECT_TRUE(log_.has("ReadDir null"));
}

// The files are written out of order and expected in path order, so this listing goes by name, not
// by time. A file directly under the root, outside a user directory, is listed as well.
TEST_F(FingersTest, AllUsersListingWithWorkingDirectoryPrefix) {
  write_file(file("u2", "a"), {1});
  write_file(file("u1", "b"), {1});
  write_file(file("u1", "a"), {1});
  write_file(store_ + "/loose", {1});
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const Names paths = {store_ + "/loose", store_ + "/u1/a", store_ + "/u1/b", store_ + "/u2/a"};
  // The separator after the working directory depends on os: a slash for linux, a backslash for
  // windows, and nothing for the empty or darwin value, where the path follows directly.
  for (const auto& [os, sep] : std::vector<std::pair<std::string, std::string>>{
           {"linux", "/"}, {"windows", "\\"}, {"", ""}, {"darwin", ""}}) {
    env_.os = os;
    recreate();
    Names want;
    for (const auto& p : paths) want.push_back(cwd + sep + p);
    EXPECT_EQ(list(kAll), want) << os;
    // The second call must give the same list, so nothing may pile up in the object between calls.
    EXPECT_EQ(list(kAll), want) << os << " (again)";
  }

  env_.storeRoot = tmp_ / "missing";
  recreate();
  auto [names, err] = demo_->ListFingers(kCall, kAll);
  EXPECT_EQ(err.message(), "lstat " + env_.storeRoot + ": no such file or directory");
  EXPECT_TRUE(log_.has("Walk(): lstat " + env_.storeRoot + ": no such file or directory"));
}

// The all-users listing takes links as entries, whatever they point to, and walks
// directories at any depth.
TEST_F(FingersTest, AllUsersListingTakesLinksAsEntriesAndGoesDeep) {
  write_file(file("u1", "a"), {1});
  write_file(store_ + "/u2/deeper/still/b", {1});
  // The link to a directory is listed as one entry and not entered, so u1/a does not appear a
  // second time beneath it.
  ASSERT_EQ(symlink((store_ + "/u1").c_str(), (store_ + "/u1-link").c_str()), 0);
  ASSERT_EQ(symlink((store_ + "/u1/a").c_str(), (store_ + "/u2/a-link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (store_ + "/u2/dangling").c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  Names want;
  // The order is that of a walk that sorts names within a directory. As plain strings "/u1-link"
  // would come before "/u1/a", since '-' is less than '/', but the walk finishes u1 before it
  // reaches u1-link. No separator follows cwd because SetUp leaves os empty.
  for (const char* p : {"/u1/a", "/u1-link", "/u2/a-link", "/u2/dangling", "/u2/deeper/still/b"})
    want.push_back(cwd + store_ + p);
  EXPECT_EQ(list(kAll), want);
}

TEST_F(FingersTest, RenameDeleteAndDeleteAll) {
  write_file(file("u1", "a"), print_bytes(1));
  write_file(file("u1", "b"), print_bytes(2));
  EXPECT_NO_ERR(demo_->RenameFinger(kCall, "u1", "a", "b"));  // replaces b
  EXPECT_EQ(read_file(file("u1", "b")), print_bytes(1));
  EXPECT_EQ(list("u1"), Names{"b"});
  EXPECT_TRUE(log_.has("id: u1, fingerName: a, newName: b"));

  // The first rename moved a away, so the source is missing now; the error names both paths.
  EXPECT_EQ(demo_->RenameFinger(kCall, "u1", "a", "c").message(),
            "rename " + file("u1", "a") + " " + file("u1", "c") + ": no such file or directory");
  EXPECT_TRUE(log_.has("faild to rename file."));

  EXPECT_EQ(demo_->DeleteFinger(kCall, "u1", "a").message(), "remove " + file("u1", "a") + ": no such file or directory");
  EXPECT_NO_ERR(demo_->DeleteFinger(kCall, "u1", "b"));
  EXPECT_FALSE(exists(file("u1", "b")));
  // Deleting the last finger leaves the user's directory in place.
  EXPECT_TRUE(exists(store_ + "/u1"));

  // A nested directory makes sure the deletion is recursive.
  write_file(store_ + "/u2/x/deep", {1});
  write_file(file("u2", "y"), {1});
  EXPECT_NO_ERR(demo_->DeleteAllFingers(kCall, "u2"));
  EXPECT_FALSE(exists(store_ + "/u2"));
  // Deleting all fingers of a user without a directory succeeds, whereas deleting one missing
  // finger is an error.
  EXPECT_NO_ERR(demo_->DeleteAllFingers(kCall, "nobody"));
  EXPECT_TRUE(exists(store_ + "/u1"));
}

TEST_F(FingersTest, InvalidNamesAreRefusedByAllFour) {
  write_file(file("u1", "a"), {1});
  write_file(tmp_ / "outside", {1});
  // The explicit length keeps the NUL inside the string. Built from the bare literal it would end
  // at "a", which is a valid name and an existing finger.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/", std::string("a\0b", 3)}) {
    EXPECT_EQ(std::get<1>(demo_->ListFingers(kCall, bad)).message(), "invalid arguments") << bad;
    EXPECT_EQ(demo_->DeleteAllFingers(kCall, bad).message(), "invalid arguments") << bad;
    // User id and finger name are tried separately with a valid partner, so a check on just one of
    // them would fail here.
    EXPECT_EQ(demo_->DeleteFinger(kCall, bad, "a").message(), "invalid arguments") << bad;
    EXPECT_EQ(demo_->DeleteFinger(kCall, "u1", bad).message(), "invalid arguments") << bad;
    EXPECT_EQ(demo_->RenameFinger(kCall, bad, "a", "b").message(), "invalid arguments") << bad;
    EXPECT_EQ(demo_->RenameFinger(kCall, "u1", bad, "b").message(), "invalid arguments") << bad;
    EXPECT_EQ(demo_->RenameFinger(kCall, "u1", "a", bad).message(), "invalid arguments") << bad;
  }
  // A user id of ".." would step out of the store; the file outside must survive.
  EXPECT_EQ(demo_->DeleteFinger(kCall, "..", "outside").message(), "invalid arguments");
  EXPECT_TRUE(exists(tmp_ / "outside"));
  EXPECT_TRUE(exists(file("u1", "a")));
}

TEST_F(FingersTest, BusyEnrollmentOrVerificationRefusesChanges) {
  write_file(file("u1", "a"), print_bytes(1));
  claimAs("u1");
  const char* busy = "Has a enroll or verify in process";
  // No sample is queued, so the enrollment keeps waiting and the device stays busy during the
  // checks below.
  ASSERT_NO_ERR(demo_->Enroll(kCall, "u1", "b"));
  ASSERT_TRUE(waitBlocked());
  EXPECT_EQ(demo_->DeleteFinger(kCall, "u1", "a").message(), busy);
  EXPECT_EQ(demo_->DeleteAllFingers(kCall, "u1").message(), busy);
  EXPECT_EQ(demo_->RenameFinger(kCall, "u1", "a", "c").message(), busy);
  EXPECT_EQ(list("u1"), Names{"a"});  // listing is allowed
  EXPECT_NO_ERR(demo_->StopEnroll(kCall));

  // The claim outlasts StopEnroll, so verification can start without a new one.
  ASSERT_NO_ERR(demo_->Verify(kCall, "any"));
  ASSERT_TRUE(waitBlocked());
  EXPECT_EQ(demo_->DeleteFinger(kCall, "u1", "a").message(), busy);
  EXPECT_NO_ERR(demo_->StopVerify(kCall));
  // The delete refused a moment ago now succeeds: the refusal lasts as long as the capture.
  EXPECT_NO_ERR(demo_->DeleteFinger(kCall, "u1", "a"));
}

}  // namespace
}  // namespace zvtest
