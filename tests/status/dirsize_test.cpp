// The walk that measures the dump folder, and the free space beside it.

#include "status/dirsize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "proc_self.h"

namespace orlim {
namespace {

namespace fs = std::filesystem;
using test::openDescriptors;

class DirSizeTest : public ::testing::Test {
 protected:
  test::TempDir dir;
};

TEST_F(DirSizeTest, CountsFilesAndLinksButNotFolders) {
  const fs::path root = dir / "dump";
  dir.write("dump/a.bin", std::string(1000, 'a'));
  dir.write("dump/sub/b.bin", std::string(500, 'b'));
  dir.write("dump/sub/deeper/c.bin", std::string(36, 'c'));
  fs::create_directories(root / "sub/empty");
  // Links count as themselves (the length of their target text), never followed.
  fs::create_symlink("target-that-does-not-exist", root / "dangling");  // 26
  fs::create_directory_symlink("sub", root / "sub-link");               // 3
  const DirSizeResult result = DirSize(root.string());
  EXPECT_EQ(result.size, 1000u + 500 + 36 + 26 + 3);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(DirSize((dir / "dump/").string()).size, result.size);
}

TEST_F(DirSizeTest, EmptyFolderIsZero) {
  fs::create_directory(dir / "empty");
  const DirSizeResult result = DirSize((dir / "empty").string());
  EXPECT_EQ(result.size, 0u);
  EXPECT_EQ(result.error, "");
}

TEST_F(DirSizeTest, RootThatIsALinkIsTheLinkItself) {
  dir.write("real/a.bin", std::string(5000, 'a'));
  const std::string target = (dir / "real").string();
  fs::create_directory_symlink(target, dir / "link");
  const DirSizeResult result = DirSize((dir / "link").string());
  EXPECT_EQ(result.size, target.size());
  EXPECT_EQ(result.error, "");
}

TEST_F(DirSizeTest, RootThatIsAFileIsItsSize) {
  const fs::path file = dir.write("one.bin", std::string(77, 'x'));
  EXPECT_EQ(DirSize(file.string()).size, 77u);
}

TEST_F(DirSizeTest, VanishedRootIsZeroWithTheError) {
  const std::string gone = (dir / "gone").string();
  const DirSizeResult result = DirSize(gone);
  EXPECT_EQ(result.size, 0u);
  EXPECT_EQ(result.error, "lstat " + gone + ": no such file or directory");
}

// A chain of folders whose full path outgrows PATH_MAX: the walk cannot
// examine its deep end, whoever runs the test. Made and removed through
// descriptors, since the paths are too long to name.
class DeepChain {
 public:
  DeepChain(const fs::path& parent, int depth) : name_(255, 'x') {
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
      fds_.push_back(fd);
      ::mkdirat(fd, name_.c_str(), 0755);
      fd = ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd >= 0) ::close(fd);
  }
  ~DeepChain() {
    for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) {
      ::unlinkat(*it, name_.c_str(), AT_REMOVEDIR);
      ::close(*it);
    }
  }

 private:
  std::string name_;
  std::vector<int> fds_;
};

TEST_F(DirSizeTest, StopsAtTheFirstErrorWithTheSumSoFar) {
  const fs::path root = dir / "dump";
  dir.write("dump/a.bin", std::string(100, 'a'));
  dir.write("dump/b/0.bin", std::string(7, '0'));  // before the chain in lexical order
  dir.write("dump/c.bin", std::string(200, 'c'));  // after the error: never counted
  DeepChain chain(root / "b", 20);
  const DirSizeResult result = DirSize(root.string());
  EXPECT_EQ(result.size, 107u);
  EXPECT_NE(result.error.find("file name too long"), std::string::npos) << result.error;
}

TEST_F(DirSizeTest, AFailingSubfolderCountsWhatComesBeforeItInByteOrder) {
  const fs::path root = dir / "dump";
  dir.write("dump/A.bin", std::string(1, 'x'));    // upper case sorts first
  dir.write("dump/a/x.bin", std::string(2, 'x'));  // a subfolder before the error
  dir.write("dump/a.bin", std::string(4, 'x'));
  dir.write("dump/b/0.bin", std::string(8, 'x'));    // in the failing folder, before the chain
  dir.write("dump/b.bin", std::string(16, 'x'));     // "b" < "b.bin": after the error
  dir.write("dump/ba/y.bin", std::string(32, 'x'));  // a subfolder after the error
  dir.write("dump/c.bin", std::string(64, 'x'));
  DeepChain chain(root / "b", 20);
  const DirSizeResult result = DirSize(root.string());
  EXPECT_EQ(result.size, 1u + 2 + 4 + 8);
  EXPECT_NE(result.error.find("file name too long"), std::string::npos) << result.error;
}

// A folder whose own path is long: an entry with a long name there cannot be
// examined, one with a short name can.
TEST_F(DirSizeTest, AFailingFileCountsWhatComesBeforeItInByteOrder) {
  fs::path root = dir.path();
  while (root.string().size() < PATH_MAX - 256) root /= std::string(200, 'r');
  fs::create_directories(root);
  const std::string tooLong(255, 'm');
  std::vector<std::pair<std::string, std::size_t>> files = {
      {"a.bin", 1}, {"c/x.bin", 2}, {"l.bin", 4}, {tooLong, 8}, {"n/y.bin", 16}, {"z.bin", 32}};
  // Made and removed through the folder's descriptor: TempDir cannot name the long path.
  struct Folder {
    int fd;
    std::string doomed;
    ~Folder() {
      ::unlinkat(fd, doomed.c_str(), 0);
      ::close(fd);
    }
  } folder{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), tooLong};
  ASSERT_GE(folder.fd, 0);
  for (const auto& [name, size] : files) {
    if (name.find('/') != std::string::npos) ::mkdirat(folder.fd, name.substr(0, 1).c_str(), 0755);
    const int file = ::openat(folder.fd, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0) << name.size();
    ASSERT_EQ(::ftruncate(file, static_cast<off_t>(size)), 0);
    ::close(file);
  }
  const DirSizeResult result = DirSize(root.string());
  EXPECT_EQ(result.size, 1u + 2 + 4);
  EXPECT_EQ(result.error, "lstat " + (root / tooLong).string() + ": file name too long");
}

TEST_F(DirSizeTest, ManyEntriesAndADeepTreeAreAllCountedAndNoDescriptorIsLeft) {
  const fs::path root = dir / "dump";
  fs::create_directories(root);
  for (int i = 0; i < 3000; ++i) {
    std::ofstream(root / ("rec-" + std::to_string(100000 + i) + ".eth")) << 'x';
  }
  fs::path deep = root;
  for (int level = 0; level < 40; ++level) {
    deep /= "d";
    fs::create_directory(deep);
    std::ofstream(deep / "f") << "yy";
  }
  const auto before = openDescriptors();
  const DirSizeResult result = DirSize(root.string());
  EXPECT_EQ(result.size, 3000u + 40 * 2);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(DirSizeTest, AWalkIsGivenUpWhenAsked) {
  const fs::path root = dir / "dump";
  fs::create_directories(root);
  for (int i = 0; i < 1000; ++i) std::ofstream(root / std::to_string(i));
  int asked = 0;
  const DirSizeResult result = DirSize(root.string(), [&] { return ++asked < 2; });
  EXPECT_TRUE(result.abandoned);
  EXPECT_EQ(asked, 2);
  const DirSizeResult whole = DirSize(root.string(), [] { return true; });
  EXPECT_FALSE(whole.abandoned);
  EXPECT_EQ(whole.error, "");
}

TEST_F(DirSizeTest, DiskFreeOfAFolderAndOfNothing) {
  EXPECT_GT(DiskFree(dir.path().string()), 0u);
  EXPECT_EQ(DiskFree((dir / "gone").string()), 0u);
}

}  // namespace
}  // namespace orlim
