// Staged template saves: nothing but whole templates ever lies in the store.
#include <dirent.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fp_extra.h"
#include "sensor_support.h"
#include "template_staging.h"
#include "template_store.h"

namespace {

using zvtest::make_print;
using zvtest::print_bytes;
using zvtest::PrintPtr;
using zvtest::TempDir;
using zvtest::write_file;

// Sorting makes the result independent of readdir's order, so tests can compare it whole. A
// directory that cannot be opened gives the same empty list as an empty one.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return out;
  while (dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    // Other dot names stay in the list, so a leftover such as ".templates-AbC123" makes a
    // comparison fail.
    if (name != "." && name != "..") out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class TemplateStagingTest : public ::testing::Test {
 protected:
  // This body runs before tmp is destroyed, so the staging root a test has set is replaced while
  // its directory still exists and does not carry over into the next test.
  ~TemplateStagingTest() override { zr_staging_set_root(""); }
  TempDir tmp;
};

TEST_F(TemplateStagingTest, SavesLeaveOnlyTheTemplateInTheStoreAndNothingBesideIt) {
  // With and without a trailing slash on the root.
  for (const std::string& root : {tmp / "templates", tmp / "templates/"}) {
    SCOPED_TRACE(root);
    zr_staging_set_root(root);
    const std::string path = tmp / "templates/alice/thumb";
    // Generation 1 is saved over generation 0 at the same path, so replacing a template is checked
    // as well as creating one.
    for (uint32_t generation : {0u, 1u}) {
      PrintPtr print = make_print(7, generation);
      ASSERT_EQ(tpls_data_save(path.c_str(), print.get()), 0);
      EXPECT_EQ(zvtest::read_file(path), print_bytes(7, generation));
    }
    EXPECT_EQ(entries(tmp / "templates/alice"), std::vector<std::string>{"thumb"});
    // Staged files lie beside the root, not in it, so one left behind would show up in this
    // listing.
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"templates"});
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the set-id and sticky bits, so they must be clear
    // too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(TemplateStagingTest, SettingTheRootRemovesOnlyStaleStagedFiles) {
  const std::vector<std::pair<std::string, bool>> files = {
      {".templates-AbC123", true},    // a staged file left by a process that ended
      {".templates-AbC12", false},    // not the staged form: kept
      {".templates-AbC1234", false},
      {".other-AbC123", false},
      {"templates-AbC123", false},
  };
  for (const auto& [name, _] : files) write_file(tmp / name, {1});
  write_file(tmp / "templates/u/.templates-AbC123", {1});  // inside the store: a finger's name
  // The expected 1 matches the single entry marked true above. The other names each miss the form
  // by one detail: a suffix of five or seven characters, another stem, or no leading dot.
  EXPECT_EQ(zr_staging_set_root(tmp / "templates"), 1);
  for (const auto& [name, removed] : files) EXPECT_EQ(g_file_test((tmp / name).c_str(), G_FILE_TEST_EXISTS), !removed) << name;
  EXPECT_TRUE(g_file_test((tmp / "templates/u/.templates-AbC123").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(TemplateStagingTest, AFailedSaveLeavesNoStagedFile) {
  zr_staging_set_root(tmp / "templates");
  // A directory in the template's place: the rename fails.
  ASSERT_EQ(g_mkdir_with_parents((tmp / "templates/u/f").c_str(), 0700), 0);
  PrintPtr print = make_print(1);
  // Renaming a file onto a directory fails with EISDIR, which GLib reports as G_FILE_ERROR_ISDIR.
  EXPECT_EQ(tpls_data_save((tmp / "templates/u/f").c_str(), print.get()), G_FILE_ERROR_ISDIR);
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"templates"});
  EXPECT_EQ(entries(tmp / "templates/u"), std::vector<std::string>{"f"});
}

TEST_F(TemplateStagingTest, PathsOutsideTheStoreAreWrittenInPlace) {
  zr_staging_set_root(tmp / "templates");
  PrintPtr print = make_print(2);
  // "templates2" only shares the root's text.
  for (const std::string& path : {tmp / "elsewhere/f", tmp / "templates2/u/f"}) {
    ASSERT_EQ(tpls_data_save(path.c_str(), print.get()), 0) << path;
    EXPECT_EQ(zvtest::read_file(path), print_bytes(2));
  }
  // "templates" is absent: neither setting the root nor saving elsewhere creates the store's
  // directory.
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"elsewhere", "templates2"}));
}

}  // namespace
