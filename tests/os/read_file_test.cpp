// Reading a client-named document with a bound: what is read, what is refused, and that a
// FIFO never blocks the reader.
#include "os/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "tests/support/files.h"

namespace {

using orv::test::TempDir;

TEST(ReadRegularFile, ReadsUpToItsBoundAndRefusesTheRest) {
  TempDir dir;
  orv::test::writeFile(dir / "doc", std::string(100, 'x'));
  EXPECT_EQ(orv::os::readRegularFile(dir / "doc", 100), std::string(100, 'x'));
  EXPECT_THROW(orv::os::readRegularFile(dir / "doc", 99), orv::os::FileTooLarge);

  // Neither a missing file, nor a directory, nor a FIFO (which would block an open for
  // reading until a writer came) is read.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"missing", ".", "fifo"}) {
    try {
      orv::os::readRegularFile(dir / name, 100);
      ADD_FAILURE() << name << " was read";
    } catch (const orv::os::FileTooLarge&) {
      ADD_FAILURE() << name << " was taken for a large file";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(dir / name), std::string::npos) << e.what();
    }
  }
}

}  // namespace
