// The status report's pieces: byte-size texts, the folder walk, free space
// and the JSON text.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <climits>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "e2e.h"
#include "status/httpserver.h"
#include "status/info.h"
#include "status/dirsize.h"

namespace orlim {
namespace {

namespace fs = std::filesystem;

TEST(SizeToString, MatchesTheTable) {
  struct Case {
    std::uint64_t count;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {10188, "9.9 KiB"},
      {10189, "10 KiB"},
      {10752, "10 KiB"},  // 10.5 goes to the even neighbour
      {11776, "12 KiB"},  // 11.5 likewise
      {1048575, "1024 KiB"},
      {1048576, "1.0 MiB"},
      {123456789, "118 MiB"},
      {5492165909, "5.1 GiB"},
      {987654321012, "920 GiB"},
      {18446744073709551615ull, "16 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(sizeToString(c.count), c.text) << c.count;
}

TEST(SizeToString, EveryPowerOf1024StartsItsUnit) {
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  for (int e = 1; e <= 6; ++e) {
    const std::uint64_t power = std::uint64_t{1} << (10 * e);
    EXPECT_EQ(sizeToString(power), std::string("1.0 ") + units[e - 1]) << e;
  }
}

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
  dir.write("dump/A.bin", std::string(1, 'x'));      // upper case sorts first
  dir.write("dump/a/x.bin", std::string(2, 'x'));    // a subfolder before the error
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
  const auto openDescriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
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

TEST(EncodeInfo, CompactWithKeysInOrder) {
  const Info info{2, false, true, "118 MiB", "920 GiB", 3725.123456789};
  std::string json;
  std::string error;
  ASSERT_TRUE(encodeInfo(info, json, error)) << error;
  EXPECT_EQ(json,
            R"({"bcast":2,"control":false,"radar":true,"usedSpace":"118 MiB",)"
            R"("freeSpace":"920 GiB","uptime":3725.123456789})");
}

TEST(EncodeInfo, UptimeIsTheShortestPlainDecimal) {
  struct Case {
    double uptime;
    const char* text;
  };
  const Case cases[] = {
      {3725.5, "3725.5"},
      {3.0, "3"},
      {0.0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},                    // never 1e-07
      {1e21, "1000000000000000000000"},      // never 1e+21
      {123456789.000000001, "123456789"},    // the double is whole
  };
  for (const Case& c : cases) {
    std::string json;
    std::string error;
    ASSERT_TRUE(encodeInfo(Info{0, false, false, "0 B", "0 B", c.uptime}, json, error));
    const std::string tail = std::string(",\"uptime\":") + c.text + "}";
    EXPECT_TRUE(json.ends_with(tail)) << json << " for " << c.text;
    // It reads back as the same double.
    const std::string number = json.substr(json.rfind(':') + 1, json.size() - json.rfind(':') - 2);
    EXPECT_EQ(std::stod(number), c.uptime) << number;
  }
}

TEST(EncodeInfo, EscapesStringsAndRefusesAnUptimeThatIsNotFinite) {
  std::string json;
  std::string error;
  ASSERT_TRUE(encodeInfo(Info{-1, true, false, "a\"b\\c\n", "", 1}, json, error));
  EXPECT_EQ(json,
            R"({"bcast":-1,"control":true,"radar":false,"usedSpace":"a\"b\\c\u000a",)"
            R"("freeSpace":"","uptime":1})");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    error.clear();
    EXPECT_FALSE(encodeInfo(Info{0, false, false, "", "", bad}, json, error));
    EXPECT_NE(error, "");
  }
}

}  // namespace
}  // namespace orlim
