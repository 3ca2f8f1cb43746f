#pragma once

// A full or read-only disk for the tests: a tmpfs of 512 KB of the test's own, mounted at a folder for the
// life of the object. Mounting needs root; where this account may not mount, `mounted` is false and the test
// skips what needs the disk.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& at) : at_(at) {
    std::filesystem::create_directories(at_);
    mounted_ = std::system(
                   ("mount -t tmpfs -o size=512k,mode=0755 tmpfs " + quoted() + " 2>/dev/null").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) std::system(("umount -l " + quoted()).c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  bool readOnly() { return std::system(("mount -o remount,ro " + quoted()).c_str()) == 0; }
  // Fills the disk to its last byte.
  void fill() {
    int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    char chunk[4096] = {};
    for (std::size_t size : {sizeof chunk, std::size_t{1}}) {
      while (::write(fd, chunk, size) > 0) {
      }
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

 private:
  std::string quoted() const { return "'" + at_.string() + "'"; }

  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace testing_support
