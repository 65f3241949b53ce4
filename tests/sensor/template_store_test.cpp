// The template store against temporary directories and the simulated library.
#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fp_extra.h"
#include "log_capture.h"
#include "sensor_support.h"
#include "template_store.h"

namespace {

using zvtest::make_print;
using zvtest::print_bytes;
using zvtest::PrintPtr;
using zvtest::TempDir;
using zvtest::write_file;

// Lets SetPtr release a loaded set when a test leaves early through a failed ASSERT.
struct SetFree {
  void operator()(fp_template_t* s) const { tpls_data_free(s); }
};
using SetPtr = std::unique_ptr<fp_template_t, SetFree>;

// The finger ids of the set's prints, in list order.
std::vector<uint32_t> fingers(const fp_template_t* set) {
  std::vector<uint32_t> out;
  // The list ends at its first null entry or after ZR_MAX_TEMPLATES prints, whichever comes first.
  for (int i = 0; i < ZR_MAX_TEMPLATES && set->fp_data_list[i] != nullptr; ++i) {
    unsigned char* buf = nullptr;
    size_t n = fp_print_data_get_data(set->fp_data_list[i], &buf);
    // The id is stored little-endian in bytes 8 to 11: 0a 00 00 00 gives 10. The cast on the top
    // byte matters because buf[11] is promoted to int, and a value of 0x80 or more shifted by 24
    // would not fit there. A print shorter than 12 bytes adds nothing to the result.
    if (n >= 12) out.push_back(buf[8] | buf[9] << 8 | buf[10] << 16 | static_cast<uint32_t>(buf[11]) << 24);
    // fp_print_data_get_data hands out an allocated buffer that the caller must free.
    free(buf);
  }
  return out;
}

// A set from a failed walk has names_size -1 and a null namelist; the loop then does not run, and
// the result is empty.
std::vector<std::string> names(const fp_template_t* set) {
  std::vector<std::string> out;
  for (int i = 0; i < set->names_size; ++i) out.emplace_back(set->namelist[i]);
  return out;
}

class TemplateStoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  LogCapture log;
};

// A plain byte comparison would put f10 before f2, since '1' sorts below '2'. Names with a leading
// dot are skipped for files and directories alike, so neither finger 99 nor 98 may appear.
TEST_F(TemplateStoreTest, UserDirectoryLoadsInVersionOrderWithoutDotFiles) {
  const std::string user = tmp / "templates/u1";
  write_file(user + "/f10", print_bytes(10));
  write_file(user + "/f2", print_bytes(2));
  write_file(user + "/.x", print_bytes(99));
  write_file(user + "/.hidden/inner", print_bytes(98));
  SetPtr set(tpls_data_load(user.c_str()));
  EXPECT_EQ(names(set.get()), (std::vector<std::string>{user + "/f2", user + "/f10"}));
  EXPECT_EQ(fingers(set.get()), (std::vector<uint32_t>{2, 10}));
  EXPECT_EQ(set->fp_data_list[2], nullptr);
  EXPECT_EQ(log.messagesOf("tpls_data_load"),
            (std::vector<std::string>{"loading 'f2'...", "loading 'f10'...", "there are 2 templates loaded."}));
}

// The load takes files in the root and one directory below it. u1/deeper/c lies two levels down
// and is left out.
TEST_F(TemplateStoreTest, RootCollectsEveryUserAndStopsAtTheDepthLimit) {
  const std::string root = tmp / "templates";
  write_file(root + "/loose", print_bytes(1));
  write_file(root + "/u1/a", print_bytes(2));
  write_file(root + "/u2/b", print_bytes(3));
  write_file(root + "/u1/deeper/c", print_bytes(4));
  SetPtr set(tpls_data_load(root.c_str()));
  EXPECT_EQ(names(set.get()), (std::vector<std::string>{root + "/loose", root + "/u1/a", root + "/u2/b"}));
  EXPECT_EQ(fingers(set.get()), (std::vector<uint32_t>{1, 2, 3}));

  // Walked at depth 2, a directory's subdirectories are not entered.
  zr_path_t* list = nullptr;
  // The last argument is the number of entries already in the list, and the result is the new
  // total. Starting with a null list and 0 lets the walk allocate the array, which the caller then
  // releases with g_free.
  int n = trave_dir((root + "/u1").c_str(), 2, &list, 0);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(list[0], (root + "/u1/a").c_str());
  g_free(list);
}

// Many users: the store in version order across the users' directories (u2 before u10,
// loose files among them), linked directories and deeper ones left out; the set is the
// first fifty prints, and the walk ends with the directory of the first print beyond them.
TEST_F(TemplateStoreTest, StoreOfManyUsersLoadsInVersionOrderAcrossUsers) {
  const std::string root = tmp / "templates";
  std::map<std::string, uint32_t> printOf;
  // Remembers which finger went to which path, so the order of paths found by the walk can be
  // turned into the expected order of fingers.
  auto store = [&](const std::string& rel, uint32_t finger) {
    write_file(root + "/" + rel, print_bytes(finger));
    printOf[root + "/" + rel] = finger;
  };
  // Files are created from the last user down, so creation order cannot pass for version order.
  // The ids stay distinct: u1/f1 is 11 and u30/f3 is 303.
  for (int u = 30; u >= 1; --u) {
    for (int f = 3; f >= 1; --f) store("u" + std::to_string(u) + "/f" + std::to_string(f), u * 10 + f);
  }
  store("u1.5", 1005);  // '.' comes before the '/' of u1's files
  // '-' also sorts before '/', so this loose file comes between u15/f3 and u16/f1.
  store("u16-", 1007);
  store("v", 1006);  // after every user, where the walk has ended
  write_file(root + "/u7/deeper/x", print_bytes(999));
  // Following the link would list u3's three files a second time under other paths, and the size
  // check below would fail.
  ASSERT_EQ(symlink((root + "/u3").c_str(), (root + "/u3-link").c_str()), 0);

  // The whole walk: every file but the deeper one, in version order.
  zr_path_t* list = nullptr;
  const int n = trave_dir(root.c_str(), 1, &list, 0);
  // A failed walk returns -1; the max turns that into an empty range instead of an invalid one.
  const std::vector<std::string> all(list, list + std::max(n, 0));
  g_free(list);
  // This must hold before going on: printOf.at throws for a path that was not stored, and
  // all[ZR_MAX_TEMPLATES] needs at least 51 entries.
  ASSERT_EQ(all.size(), printOf.size());
  std::vector<uint32_t> first50;
  for (const auto& path : all) first50.push_back(printOf.at(path));
  first50.resize(ZR_MAX_TEMPLATES);
  // The 51st print's directory is the last one walked; the loose files after it are
  // listed still.
  const std::string beyond = all[ZR_MAX_TEMPLATES];
  const std::string lastDir = beyond.substr(0, beyond.rfind('/') + 1);
  // Were the 51st print a loose file, lastDir would be the root itself and the prefix test below
  // would match every path.
  ASSERT_NE(lastDir, root + "/");
  std::vector<std::string> listed;
  for (size_t i = 0; i < all.size(); ++i) {
    // The search starts after the slash that follows the root, so a path with no further slash
    // lies directly in the root.
    const bool loose = all[i].find('/', root.size() + 1) == std::string::npos;
    // Three groups remain: the entries up to index 50, the loose files, and the rest of the last
    // directory walked, found by rfind at position 0 as a prefix test. Here that adds u17/f2,
    // u17/f3 and v, 54 names in all.
    if (i <= ZR_MAX_TEMPLATES || loose || all[i].rfind(lastDir, 0) == 0) listed.push_back(all[i]);
  }
  // Makes sure a loose file really stands beyond the limit; without one the rule for them would go
  // untested.
  ASSERT_NE(std::find(listed.begin() + ZR_MAX_TEMPLATES + 1, listed.end(), root + "/v"), listed.end());

  SetPtr set(tpls_data_load(root.c_str()));
  EXPECT_EQ(fingers(set.get()), first50);
  EXPECT_EQ(names(set.get()), listed);
  auto lines = log.messagesOf("tpls_data_load");
  EXPECT_EQ(lines.back(), "there are 50 templates loaded.");
  // The notice gives the base name of the first print left out, f1 of u17 here, and comes just
  // before the count line.
  EXPECT_EQ(lines[lines.size() - 2], "more than 50 templates: '" + beyond.substr(beyond.rfind('/') + 1) +
                                         "' and the files after it are left out");
}

// The walk's order is strverscmp's over the whole paths, also where the names begin
// alike inside a number.
TEST_F(TemplateStoreTest, WalkOrderIsVersionOrderOfTheWholePaths) {
  // The groups cover numbers of different length, leading zeros, dotted parts, plain prefixes and
  // numbers that end at a directory's slash. With leading zeros the order is less obvious: the
  // fifth group sorts as 000, 00, 0.
  const std::vector<std::vector<std::string>> cases = {
      {"x10", "x11", "x100", "x12", "x1"},
      {"7", "70", "700", "07", "007", "0"},
      {"v1.2", "v1.10", "v1.02", "v1.1"},
      {"abc", "abd", "ab"},
      {"0", "00", "000"},
      {"u9/f", "u10/f", "u09/f", "u100/f", "u1/f"},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const std::string dir = tmp / ("case" + std::to_string(c) + "1");
    std::vector<std::string> want;
    for (const auto& name : cases[c]) {
      write_file(dir + "/" + name, {1});
      want.push_back(dir + "/" + name);
    }
    // The expected order comes from strverscmp itself on full paths, so comparing directory by
    // directory is right only where it agrees with that.
    std::sort(want.begin(), want.end(),
              [](const std::string& a, const std::string& b) { return strverscmp(a.c_str(), b.c_str()) < 0; });
    zr_path_t* list = nullptr;
    const int n = trave_dir(dir.c_str(), 1, &list, 0);
    std::vector<std::string> got(list, list + std::max(n, 0));
    EXPECT_EQ(got, want) << "case " << c;
    g_free(list);
  }
}

// The second walk gets the array and count of the first, so its files are added to the 23 already
// there. The array is then sorted as a whole: a's two files take indexes 0 and 1, although a was
// walked last, and b's files move to 2 through 24.
TEST_F(TemplateStoreTest, WalkAppendsGrowsAndSortsTheWholeArray) {
  const std::string a = tmp / "a", b = tmp / "b";
  for (int i = 1; i <= 23; ++i) write_file(b + "/f" + std::to_string(i), {1});
  write_file(a + "/f5", {1});
  write_file(a + "/g", {1});
  zr_path_t* list = nullptr;
  int n = trave_dir(b.c_str(), 1, &list, 0);
  ASSERT_EQ(n, 23);
  n = trave_dir(a.c_str(), 1, &list, n);
  ASSERT_EQ(n, 25);
  EXPECT_STREQ(list[0], (a + "/f5").c_str());  // earlier entries are sorted with the new ones
  EXPECT_STREQ(list[1], (a + "/g").c_str());
  EXPECT_STREQ(list[2], (b + "/f1").c_str());
  EXPECT_STREQ(list[3], (b + "/f2").c_str());
  EXPECT_STREQ(list[24], (b + "/f23").c_str());
  g_free(list);
}

TEST_F(TemplateStoreTest, MissingDirectoryGivesEmptySet) {
  const std::string missing = tmp / "nobody";
  SetPtr set(tpls_data_load(missing.c_str()));
  // The walk's -1 is kept as the size, which tells a failed walk from an empty directory. The set
  // itself still exists and has to be freed.
  EXPECT_EQ(set->names_size, -1);
  EXPECT_EQ(set->namelist, nullptr);
  EXPECT_EQ(set->fp_data_list[0], nullptr);
  EXPECT_EQ(log.messagesOf("trave_dir"), std::vector<std::string>{missing + ": No such file or directory"});
  EXPECT_EQ(log.messagesOf("tpls_data_load"), std::vector<std::string>{"there is 0 template loaded."});

  // The walk fails as a whole when a subdirectory cannot be opened, and frees what it had.
  if (geteuid() != 0) {
    write_file(tmp / "root/u1/a", print_bytes(1));
    write_file(tmp / "root/u2/b", print_bytes(2));
    ASSERT_EQ(chmod((tmp / "root/u2").c_str(), 0), 0);
    zr_path_t* list = nullptr;
    EXPECT_EQ(trave_dir((tmp / "root").c_str(), 1, &list, 0), -1);
    // On failure the caller gets no array back, so there is nothing to g_free, even though u1
    // could be read.
    EXPECT_EQ(list, nullptr);
  }
}

TEST_F(TemplateStoreTest, CountLineWording) {
  struct Case {
    int files;
    const char* line;
  };
  const Case cases[] = {{0, "there is 0 template loaded."},
                        {1, "there is 1 template loaded."},
                        {2, "there are 2 templates loaded."},
                        {3, "there are 3 templates loaded."}};
  for (const auto& c : cases) {
    // Each case needs its own directory; files of an earlier case would otherwise be counted
    // again.
    TempDir dir;
    for (int i = 0; i < c.files; ++i) write_file(dir / ("f" + std::to_string(i)), print_bytes(i));
    log.clear();
    SetPtr set(tpls_data_load(dir.path().c_str()));
    auto lines = log.messagesOf("tpls_data_load");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
  }
}

TEST_F(TemplateStoreTest, EmptyAndForeignFilesAreLoggedThenLeftOutKeepingFileIndexes) {
  const std::string dir = tmp / "templates/u";
  write_file(dir + "/a", {});                         // empty
  write_file(dir + "/b", print_bytes(7));             // index 1
  write_file(dir + "/c", {'n', 'o', 'p', 'e'});       // foreign
  auto bad = print_bytes(8);
  // Flipping all bits guarantees that the byte differs from the one written, whatever its value
  // was.
  bad[19] ^= 0xff;
  write_file(dir + "/d", bad);                        // checksum mismatch
  write_file(dir + "/e", print_bytes(9));             // index 4
  SetPtr set(tpls_data_load(dir.c_str()));
  // names_size counts the files found, including those that gave no print.
  EXPECT_EQ(set->names_size, 5);
  EXPECT_EQ(fingers(set.get()), (std::vector<uint32_t>{7, 9}));
  // fp_data_file maps a print to its file: print 0 came from namelist[1], which is b, and print 1
  // from namelist[4], which is e. Counting prints instead would point to the wrong names after a
  // skipped file.
  EXPECT_EQ(set->fp_data_file[0], 1);
  EXPECT_EQ(set->fp_data_file[1], 4);
  auto lines = log.messagesOf("tpls_data_load");
  EXPECT_EQ(lines, (std::vector<std::string>{"loading 'a'...", "loading 'b'...", "loading 'c'...", "loading 'd'...",
                                             "loading 'e'...", "there are 2 templates loaded."}));
  // These files could be read but held no usable print, so the read-failure message must not
  // appear.
  EXPECT_TRUE(log.messagesOf("load_from_file").empty());
}

// Runs through in_child, so the exit status is its report: 0 when all checks hold, 1 when one
// fails, and 10 when root's rights could not be dropped.
int load_unreadable(void* arg) {
  const std::string& dir = *static_cast<std::string*>(arg);
  // All three user ids change, so the process cannot switch back, and the change has to come
  // before the load.
  if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) return 10;
  // The child needs its own capture, since what is logged here does not reach the fixture's object
  // in the parent.
  LogCapture log;
  fp_template_t* set = tpls_data_load(dir.c_str());
  int prints = 0;
  while (set->fp_data_list[prints] != nullptr) ++prints;
  // Two names but one print, whose file index is 1: b was loaded and a was skipped.
  bool ok = set->names_size == 2 && prints == 1 && set->fp_data_file[0] == 1;
  tpls_data_free(set);
  auto failed = log.messagesOf("load_from_file");
  ok = ok && failed.size() == 1 && failed[0].rfind(dir + "/a load failed: ", 0) == 0;
  return ok ? 0 : 1;
}

TEST_F(TemplateStoreTest, UnreadableFileIsLeftOut) {
  std::string dir = tmp / "u";
  write_file(dir + "/a", print_bytes(1));
  write_file(dir + "/b", print_bytes(2));
  ASSERT_EQ(chmod((dir + "/a").c_str(), 0), 0);
  // Root reads everything: check as an unprivileged user, in a child process.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  // The child's user needs read and search rights on the directory to list it, so that a's mode is
  // the one obstacle left.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir + "/b").c_str(), 0644), 0);
  EXPECT_EQ(zvtest::in_child(load_unreadable, &dir), 0);
}

// Neither name is over 255 bytes by itself, so the files can be created; joined they make 301
// bytes before the temporary directory's path is added.
TEST_F(TemplateStoreTest, LongPathIsCutTo255Bytes) {
  const std::string user = tmp / std::string(200, 'u');
  const std::string full = user + "/" + std::string(100, 'f');
  write_file(full, print_bytes(1));
  ASSERT_GT(full.size(), 255u);
  SetPtr set(tpls_data_load(user.c_str()));
  ASSERT_EQ(set->names_size, 1);
  EXPECT_EQ(std::string(set->namelist[0]), full.substr(0, 255));
  // The cut path names no file: its load fails and is logged.
  EXPECT_EQ(set->fp_data_list[0], nullptr);
  auto failed = log.messagesOf("load_from_file");
  ASSERT_EQ(failed.size(), 1u);
  // Only the start is compared, because the rest of the line is the error's own text.
  EXPECT_EQ(failed[0].rfind(full.substr(0, 255) + " load failed: ", 0), 0u);
}

TEST_F(TemplateStoreTest, MoreThanFiftyPrintsLoadsTheFirstFifty) {
  for (int i = 1; i <= 53; ++i) write_file(tmp / ("f" + std::to_string(i)), print_bytes(i));
  SetPtr set(tpls_data_load(tmp.path().c_str()));
  // All 53 files lie in the directory being walked, so all are named although three are not
  // loaded.
  EXPECT_EQ(set->names_size, 53);
  auto f = fingers(set.get());
  ASSERT_EQ(f.size(), 50u);
  EXPECT_EQ(f.front(), 1u);
  EXPECT_EQ(f.back(), 50u);
  // A full list still has a null entry after the fiftieth print, which loops that stop at null
  // rely on.
  EXPECT_EQ(set->fp_data_list[ZR_MAX_TEMPLATES], nullptr);
  // No file was skipped on the way, so print and file indexes agree: the fiftieth print comes from
  // namelist[49].
  EXPECT_EQ(set->fp_data_file[49], 49);
  auto lines = log.messagesOf("tpls_data_load");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "more than 50 templates: 'f51' and the files after it are left out"),
            lines.end());
  EXPECT_EQ(lines.back(), "there are 50 templates loaded.");
}

TEST_F(TemplateStoreTest, SaveCreatesUserDirectoryPrivate) {
  PrintPtr print = make_print(5);
  const std::string path = tmp / "templates/new-user/right-thumb";
  ASSERT_EQ(tpls_data_save(path.c_str(), print.get()), 0);
  struct stat st;
  ASSERT_EQ(stat((tmp / "templates/new-user").c_str(), &st), 0);
  // The save creates both missing levels, and each must be closed to group and others.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((tmp / "templates").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(zvtest::read_file(path), print_bytes(5));
  EXPECT_EQ(log.messagesOf("tpls_data_save"), std::vector<std::string>{"saving 'right-thumb'..."});

  SetPtr set(tpls_data_load((tmp / "templates").c_str()));
  EXPECT_EQ(fingers(set.get()), std::vector<uint32_t>{5});
}

TEST_F(TemplateStoreTest, SaveReplacesFileInOneStep) {
  const std::string path = tmp / "u/f";
  PrintPtr old_print = make_print(1, 0), new_print = make_print(1, 1);
  ASSERT_EQ(tpls_data_save(path.c_str(), old_print.get()), 0);
  // The descriptor is opened before the second save and stays tied to the old file. A save that
  // wrote into the existing file would let this reader see new or mixed bytes.
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(tpls_data_save(path.c_str(), new_print.get()), 0);
  // The reader that had the old file still reads all of the old content.
  unsigned char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  // A failed read gives an empty vector, so the comparison fails rather than using a negative
  // length.
  EXPECT_EQ(std::vector<unsigned char>(buf, buf + (n > 0 ? n : 0)), print_bytes(1, 0));
  EXPECT_EQ(zvtest::read_file(path), print_bytes(1, 1));
}

// The result tells the failures apart: -12 for a null print, -1 when the directory cannot be made,
// and GLib's file error code when the write itself fails.
TEST_F(TemplateStoreTest, SaveFailures) {
  EXPECT_EQ(tpls_data_save((tmp / "x").c_str(), nullptr), -12);
  EXPECT_EQ(log.messagesOf("tpls_data_save"), std::vector<std::string>{"Null pointer"});

  // The parent cannot be created: a file lies in its place.
  write_file(tmp / "file", {1});
  PrintPtr print = make_print(1);
  log.clear();
  EXPECT_EQ(tpls_data_save((tmp / "file/u/f").c_str(), print.get()), -1);
  EXPECT_EQ(log.messagesOf("tpls_data_save"), std::vector<std::string>{"couldn't create storage directory"});

  // The write fails: a directory is in the file's place.
  ASSERT_EQ(g_mkdir_with_parents((tmp / "u/f").c_str(), 0700), 0);
  log.clear();
  EXPECT_EQ(tpls_data_save((tmp / "u/f").c_str(), print.get()), G_FILE_ERROR_ISDIR);
  auto lines = log.messagesOf("tpls_data_save");
  // The line announcing the save comes first, so the failure is the second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("save failed: ", 0), 0u);
}

// The child fills in expected, because the error depends on how it made the directory read-only.
// It also does the comparison, since its changes are not seen by the parent.
struct ReadOnlySave {
  std::string dir;
  int expected;
};

// Exit statuses: 0 for the expected error and log lines, 1 for a mismatch, 77 when the mounts
// cannot be made and 78 when chmod fails.
int save_into_read_only(void* arg) {
  auto* c = static_cast<ReadOnlySave*>(arg);
  // For root the order of calls matters. Propagation is made private first so the mounts stay in
  // this namespace, and read-only takes a second, remounting call because the kernel ignores that
  // flag when a bind mount is first made.
  if (geteuid() == 0) {
    // Root writes through modes: make the directory a read-only mount, privately.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(c->dir.c_str(), c->dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, c->dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return 77;
    }
    // A read-only mount refuses the write with another error than missing write permission does,
    // hence the two expected codes.
    c->expected = G_FILE_ERROR_ROFS;
  } else {
    if (chmod(c->dir.c_str(), 0500) != 0) return 78;
    c->expected = G_FILE_ERROR_ACCES;
  }
  LogCapture log;
  auto bytes = print_bytes(3);
  fp_print_data* print = fp_print_data_from_data(bytes.data(), bytes.size());
  int r = tpls_data_save((c->dir + "/f").c_str(), print);
  fp_print_data_free(print);
  auto lines = log.messagesOf("tpls_data_save");
  bool logged = lines.size() == 2 && lines[1].rfind("save failed: ", 0) == 0;
  return r == c->expected && logged ? 0 : 1;
}

TEST_F(TemplateStoreTest, SaveIntoReadOnlyDirectoryReportsGLibCode) {
  ReadOnlySave c{tmp / "ro", 0};
  ASSERT_EQ(g_mkdir_with_parents(c.dir.c_str(), 0700), 0);
  int status = zvtest::in_child(save_into_read_only, &c);
  // Status 77 means the environment forbids the setup, so the test is skipped rather than failed.
  if (status == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(g_file_test((c.dir + "/f").c_str(), G_FILE_TEST_EXISTS));
}

}  // namespace
