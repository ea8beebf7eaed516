// The files a server leaves in the runtime directory (port block, instance lock) and the
// new files it writes for clients, on real files in a scratch directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/instance_lock.h"
#include "os/new_file.h"
#include "os/port_block.h"
#include "os/runtime_dir.h"
#include "tests/support/files.h"

namespace {

using orv::test::readFile;
using orv::test::TempDir;
using orv::test::writeFile;

// Puts a zero byte after each character, so "80" becomes the four bytes 38 00 30 00: UTF-16, low
// byte first. This holds for ASCII input only.
std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out;
}

// A block as a client reads it: `units` then zero bytes up to the full size.
std::string block(const std::string& units) {
  // The subtraction is unsigned: units longer than kPortBlockSize would wrap to a huge count and
  // make the string constructor throw.
  return units + std::string(orv::os::kPortBlockSize - units.size(), '\0');
}

// Lists bare names, without "." and "..", in no particular order, so a caller with several entries
// should compare the count or sort first.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  return names;
}

TEST(PortBlock, PublishedPortReadsBackAndAShorterOneLeavesNoStaleDigits) {
  TempDir dir;
  const std::string path = dir / orv::os::kPortBlockName;
  // The order matters: 65535 fills ten bytes and 1 only two, so a publish that wrote just its own
  // digits would leave eight old bytes behind for the whole-file comparison to catch.
  for (uint16_t port : {65535, 1, 8080}) {
    orv::os::publishPort(path, port);
    EXPECT_EQ(orv::os::readPort(path), port);
    EXPECT_EQ(readFile(path), block(utf16(std::to_string(port)))) << port;
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  orv::os::clearPort(path);
  // Clearing keeps the file at its full size and zeroes it; it neither removes nor truncates it.
  EXPECT_EQ(readFile(path), block(""));
  EXPECT_EQ(orv::os::readPort(path), std::nullopt);
}

// Each row defeats a different shortcut in parsing. 65536 would wrap to 0 in sixteen bits, 000080
// has a usable value but one digit too many, and the bytes 38 01 form the unit 0x0138, which looks
// like "8" to a reader that ignores high bytes.
TEST(PortBlock, ABlockThatNamesNoUsablePortReadsAsNone) {
  TempDir dir;
  const std::string path = dir / "block";
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"zeroed", block("")},
      {"port 0", block(utf16("0"))},
      {"above 65535", block(utf16("65536"))},
      {"six digits", block(utf16("000080"))},
      {"a letter", block(utf16("80a"))},
      {"a high byte", block(std::string("8\x01", 2))},
      {"a sign", block(utf16("-1"))},
  };
  for (const Case& c : cases) {
    writeFile(path, c.bytes);
    EXPECT_EQ(orv::os::readPort(path), std::nullopt) << c.what;
  }
  EXPECT_EQ(orv::os::readPort(dir / "missing"), std::nullopt);
  // Leading zeros and a block cut short after the digits are still one port.
  writeFile(path, utf16("08080"));
  // The file holds just ten bytes, five digits with no zero unit after them, so the end of the
  // file has to end the number too.
  EXPECT_EQ(orv::os::readPort(path), 8080);
}

TEST(PortBlock, NeitherPublishNorClearFollowsASymlink) {
  TempDir dir;
  const std::string target = dir / "target", link = dir / orv::os::kPortBlockName;
  writeFile(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_THROW(orv::os::publishPort(link, 80), std::runtime_error);
  // Unlike publishPort, clearPort passes over a symlink without throwing; an exception here would
  // fail the test before the target is checked.
  orv::os::clearPort(link);
  EXPECT_EQ(readFile(target), "keep");
  // Clearing where no server ever ran creates nothing.
  orv::os::clearPort(dir / "none");
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

TEST(OwnPortBlock, ZeroesOnlyTheBlockItWroteWhileItStillNamesItsPort) {
  struct Case {
    const char* what;
    // What happens to the block between publish and clear (another server, a logout).
    std::function<void(const std::string& path)> meanwhile;
    std::string after;  // the file at the path once cleared
  } cases[] = {
      {"untouched", [](const std::string&) {}, block("")},
      {"removed and written anew by another server",
       [](const std::string& path) {
         // ASSERT_EQ returns from this lambda only, not from the test, and needs a void function.
         // Unlinking first makes the publish below create a different file at the same path.
         ASSERT_EQ(unlink(path.c_str()), 0);
         orv::os::publishPort(path, 4242);
       },
       block(utf16("4242"))},
      {"the same file rewritten by another server",
       [](const std::string& path) { orv::os::publishPort(path, 4242); }, block(utf16("4242"))},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / orv::os::kPortBlockName;
    // Declared after dir, and so destroyed before the directory goes; each case gets a fresh
    // owner.
    orv::os::OwnPortBlock own;
    own.publish(path, 48749);
    ASSERT_EQ(readFile(path), block(utf16("48749"))) << c.what;
    EXPECT_TRUE(own.inPlace()) << c.what;
    c.meanwhile(path);
    std::string why = own.clear();
    // clear() returns an empty string exactly when it zeroed the block, otherwise a reason. The
    // expectation is derived from c.after: 4242 still in place means a reason must be given.
    EXPECT_EQ(why.empty(), c.after == block("")) << c.what << ": " << why;
    EXPECT_EQ(readFile(path), c.after) << c.what;
  }
}

TEST(OwnPortBlock, ZeroesItsFileThoughTheDirectoryTurnedReadOnly) {
  TempDir dir;
  const std::string path = dir / orv::os::kPortBlockName;
  orv::os::OwnPortBlock own;
  own.publish(path, 48750);
  // With the file at 0400 and its directory at 0500, an ordinary user can neither reopen the block
  // for writing nor replace it, so clear() cannot depend on doing either.
  ASSERT_EQ(chmod(path.c_str(), 0400), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
  EXPECT_EQ(own.clear(), "");
  // Entries cannot be removed from a directory without write permission, so it is restored before
  // the scratch directory is cleaned up.
  chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(readFile(path), block(""));
}

// acquire() returns 0 or an errno value. The lock must belong to the open file and not to the
// process: with POSIX record locks, a second acquire within one process would succeed.
TEST(InstanceLock, HeldAgainstASecondDescriptorUntilReleased) {
  TempDir dir;
  const std::string path = dir / orv::os::kLockName;
  orv::os::InstanceLock first, second;
  ASSERT_EQ(first.acquire(path), 0);
  EXPECT_TRUE(first.held());
  // Another open of the same file, as a second server would make, even in this process.
  EXPECT_EQ(second.acquire(path), EWOULDBLOCK);
  EXPECT_FALSE(second.held());
  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_EQ(second.acquire(path), 0);
  {
    // No release() is called here; the destructor alone must free the lock for the acquire that
    // follows the block.
    orv::os::InstanceLock scoped;
    EXPECT_EQ(scoped.acquire(dir / "other"), 0);
  }  // released with its owner
  orv::os::InstanceLock again;
  EXPECT_EQ(again.acquire(dir / "other"), 0);
}

TEST(InstanceLock, RefusesASymlinkInPlaceOfTheLockFile) {
  TempDir dir;
  const std::string link = dir / orv::os::kLockName;
  // The link dangles, so an open that followed it with O_CREAT would create "elsewhere"; the last
  // check shows that this did not happen.
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), link.c_str()), 0);
  orv::os::InstanceLock lock;
  EXPECT_NE(lock.acquire(link), 0);
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(NewFile, WritesAPrivateFileAndLeavesNothingElse) {
  TempDir dir;
  const std::string path = dir / "export.json";
  orv::os::writeNewFile(path, "{}");
  EXPECT_EQ(readFile(path), "{}");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Comparing the whole listing also catches a temporary file left under some other name.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"export.json"});
}

TEST(NewFile, NeverReplacesAFileNorFollowsASymlink) {
  TempDir dir;
  const std::string existing = dir / "existing", link = dir / "link", target = dir / "target";
  writeFile(existing, "old");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);  // dangling: nothing there yet
  // Both paths must give the same message. A check that followed the link would find nothing there
  // and take the name for free.
  for (const std::string& path : {existing, link}) {
    try {
      orv::os::writeNewFile(path, "new");
      ADD_FAILURE() << path << " was written";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "The file \"" + path + "\" already exists; name a new file.");
    }
  }
  EXPECT_EQ(readFile(existing), "old");
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(entries(dir.path()).size(), 2u);  // no temporary file left beside them
}

TEST(NewFile, AFailingFillLeavesNothingBehindItsCompanionsIncluded) {
  TempDir dir;
  const std::string path = dir / "backup.db";
  // The fill is handed a temporary path, not the final one, and its exception reaches the caller
  // after the cleanup.
  EXPECT_THROW(orv::os::createNewFile(path,
                                      [](const std::string& temp) {
                                        // As a SQLite writer does, half way through.
                                        writeFile(temp, "partial");
                                        // SQLite names its journal and write-ahead log by adding a
                                        // suffix to the database name, so cleaning up the
                                        // temporary path alone would leave these two behind.
                                        writeFile(temp + "-journal", "j");
                                        writeFile(temp + "-wal", "w");
                                        throw std::runtime_error("disk full");
                                      }),
               std::runtime_error);
  EXPECT_TRUE(entries(dir.path()).empty());
  // The name stays free for the next attempt.
  orv::os::createNewFile(path, [](const std::string& temp) { writeFile(temp, "whole"); });
  EXPECT_EQ(readFile(path), "whole");
}

}  // namespace
