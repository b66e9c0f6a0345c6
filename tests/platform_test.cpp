#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#else
#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/clock_text.h"
#include "platform/file_io.h"
#include "platform/private_file.h"
#include "platform/wake.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"
#include "support/under_wine.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::writeFile;

#ifdef _WIN32
constexpr const char* kNullDevice = "NUL";
bool isOpenDescriptor(NativeHandle handle) {
  DWORD flags = 0;
  return GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags);
}
bool closeBehindItsBack(NativeHandle handle) { return CloseHandle(reinterpret_cast<HANDLE>(handle)); }
bool isSignalled(NativeHandle handle) { return WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0) == WAIT_OBJECT_0; }
#else
constexpr const char* kNullDevice = "/dev/null";
bool isOpenDescriptor(NativeHandle handle) { return ::fcntl(handle, F_GETFD) != -1; }
bool closeBehindItsBack(NativeHandle handle) { return ::close(handle) == 0; }
bool isSignalled(NativeHandle handle) {
  pollfd watched{handle, POLLIN, 0};
  return ::poll(&watched, 1, 0) == 1;
}
#endif

FileHandle openNull() {
  std::error_code ignored;
  return openToRead(kNullDevice, ignored);
}

TEST(FileHandle, OneOwnerThroughMovesClosesItsDescriptorOnce) {
  FileHandle first = openNull();
  const NativeHandle descriptor = first.get();
  ASSERT_TRUE(first.isOpen());
  FileHandle second(std::move(first));
  EXPECT_FALSE(first.isOpen());
  EXPECT_EQ(second.get(), descriptor);

  FileHandle other = openNull();
  const NativeHandle replaced = other.get();
  other = std::move(second);  // gives up what it held
  EXPECT_FALSE(isOpenDescriptor(replaced));
  EXPECT_TRUE(isOpenDescriptor(descriptor));
  { const FileHandle last = std::move(other); }
  EXPECT_FALSE(isOpenDescriptor(descriptor));
}

TEST(FileHandle, CloseReportsWhatTheSystemSaidAndLeavesNothingOwned) {
  FileHandle file = openNull();
  ASSERT_TRUE(closeBehindItsBack(file.get()));  // behind its back, so that the system refuses the handle's close
  EXPECT_EQ(file.close(), std::errc::bad_file_descriptor);
  EXPECT_FALSE(file.isOpen());
  EXPECT_FALSE(file.close());
}

TEST(Wake, ASignalFromAnotherThreadWakesTheWaiterAndStaysUntilDrained) {
  Wake wake;
  EXPECT_FALSE(wake.waitFor(0ms));
  std::thread signaller([&] {
    wake.signal();
    wake.signal();
  });
  EXPECT_TRUE(wake.waitFor(1min));
  signaller.join();
  EXPECT_TRUE(isSignalled(wake.handle()));  // as a loop waits on it beside other handles
  wake.drain();  // one drain for both signals
  EXPECT_FALSE(wake.waitFor(0ms));
  wake.signal();
  EXPECT_TRUE(wake.waitFor(0ms));
}

#ifndef _WIN32  // a limit on descriptors is a POSIX matter
TEST(Wake, WithNoDescriptorLeftToGiveConstructionThrows) {
#ifdef __SANITIZE_ADDRESS__
  // That build also checks each object's type as it is made, which needs a pipe of its own: with no
  // descriptor left the check fails before the code under test does.
  GTEST_SKIP() << "the type checks of the sanitizer build need descriptors";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<FileHandle> taken;
  for (FileHandle file = openNull(); file.isOpen(); file = openNull()) taken.push_back(std::move(file));
  const std::error_code error = [] {
    try {
      Wake wake;
    } catch (const std::system_error& thrown) {
      return thrown.code();
    }
    return std::error_code{};
  }();
  taken.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(error, std::errc::too_many_files_open);
}
#endif

TEST(FileIdentity, StaysWithTheFileThroughARenameAndTellsItFromANewOne) {
  TempDir dir;
  writeFile("History.csv", "row\r\n");
  std::error_code error;
  const FileHandle held = openToRead("History.csv", error);
  ASSERT_FALSE(error);
  FileStatus before;
  ASSERT_FALSE(statusOf(held, before));
  std::filesystem::rename("History.csv", "History-old.csv");
  writeFile("History.csv", "row\r\n");

  FileStatus renamed, replacement;
  ASSERT_FALSE(statusOf(openToRead("History-old.csv", error), renamed));
  ASSERT_FALSE(statusOf(openToRead("History.csv", error), replacement));
  EXPECT_EQ(renamed.identity, before.identity);
  EXPECT_NE(replacement.identity, before.identity);
}

#ifdef _WIN32
// A full disk or a file held by another program cannot be made under Wine; what Windows says of them
// must still reach the operator in the same words as on Linux.
TEST(WriteFailureText, TellsWindowsErrorsInTheOperatorsWords) {
  const std::pair<DWORD, const char*> cases[] = {{ERROR_DISK_FULL, "磁盘已满"},
                                                 {ERROR_HANDLE_DISK_FULL, "磁盘已满"},
                                                 {ERROR_SHARING_VIOLATION, "History.csv 正被其他程序占用"},
                                                 {ERROR_LOCK_VIOLATION, "History.csv 正被其他程序占用"},
                                                 {ERROR_ACCESS_DENIED, "没有写入 History.csv 的权限"},
                                                 {ERROR_WRITE_PROTECT, "文件夹只读"}};
  for (const auto& [code, text] : cases) {
    SetLastError(code);
    EXPECT_EQ(writeFailureText(lastError(), "History.csv"), text) << code;
  }
  SetLastError(ERROR_CRC);
  EXPECT_FALSE(lastError().message().empty());
}
#endif

// Only the running user may read or write `file` from now on.
void makePrivate(const std::filesystem::path& file) {
#ifdef _WIN32
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE buffer[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  CloseHandle(token);
  EXPLICIT_ACCESS_W access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &access, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
  std::wstring name = file.wstring();
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(acl);
#else
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
#endif
}

TEST(PrivateFile, IsReadOnlyWhereNoOtherUserMayReadOrWriteIt) {
  TempDir dir;
  writeFile("password", "s3cret\nsecond line\n");
  std::filesystem::permissions("password", std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  const PrivateFileRead exposed = readPrivateFile("password", 64);
  EXPECT_FALSE(exposed.bytes);
  EXPECT_FALSE(exposed.error);
  EXPECT_NE(exposed.exposure.find("只有该用户可读写"), std::string::npos) << exposed.exposure;

  EXPECT_EQ(readPrivateFile("missing", 64).error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(hostName().empty());
  if (testing::underWine()) GTEST_SKIP() << "Wine keeps no access list but the one it makes of the file's mode";
  makePrivate("password");
  const PrivateFileRead kept = readPrivateFile("password", 64);
  EXPECT_EQ(kept.bytes, "s3cret\nsecond line\n") << kept.exposure;
  EXPECT_EQ(readPrivateFile("password", 3).bytes, "s3c");
#ifndef _WIN32
  // A private file that cannot be read says why, rather than pass for an empty one: the process's
  // memory file is its owner's alone and refuses a read at offset 0.
  EXPECT_EQ(readPrivateFile("/proc/self/mem", 64).error, std::errc::io_error);
#endif
}

TEST(ClockText, EachFormatInLocalTimeAndTheHistoryStampBack) {
#ifdef _WIN32
  // Windows' C runtime takes no rule for the move to summer time: the summer case is Linux's alone.
  const testing::TimeZone zone("CET-1");
#else
  const testing::TimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
#endif
  struct Case {
    std::int64_t epochMs;
    const char* history;
    const char* dateTime;
    const char* timeOfDay;
  };
  const Case cases[] = {
      {1704164645006, "20240102-04:04:05", "2024-01-02 04:04:05", "04:04:05.006"},  // winter time
#ifndef _WIN32
      {1719837296789, "20240701-14:34:56", "2024-07-01 14:34:56", "14:34:56.789"},  // summer time
#endif
      {946681199000, "19991231-23:59:59", "1999-12-31 23:59:59", "23:59:59.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.history);
    const std::time_t seconds = c.epochMs / 1000;
    EXPECT_EQ(historyTime(seconds), c.history);
    EXPECT_EQ(dateTimeText(seconds), c.dateTime);
    EXPECT_EQ(timeOfDayText(std::chrono::system_clock::time_point(std::chrono::milliseconds(c.epochMs))), c.timeOfDay);
    const auto local = parseHistoryTime(c.history);
    ASSERT_TRUE(local);
    EXPECT_EQ(momentOf(*local), seconds);
  }
}

}  // namespace
}  // namespace velmora
