/*
 * Reads a file only after checking that the running user owns it and that its access list names no
 * other account with read or write rights. The owner and the list are taken from the open handle,
 * and the bytes come through that same handle, so a rename in between cannot swap the file checked
 * for another. The result carries an error, an exposure text for the operator, or the bytes. The
 * computer's host name is supplied separately.
 */
#include "platform/private_file.h"

#include "platform/file_io.h"
#include "platform/file_names.h"
#include "platform/win32/win32_error.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace velmora {
namespace {

// What the operator is told of an account: its name where the system knows it, else its SID.
std::string accountOf(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLength = std::size(name);
  DWORD domainLength = std::size(domain);
  SID_NAME_USE use{};
  // The call needs room for the domain, though only the name is used. An unknown account, or a
  // name too long for the buffer, falls through to the SID's text form.
  if (LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) return win32::utf8Of(name);
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string account = text;
  LocalFree(text);
  return account;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type); }

// The running user's SID, kept in `buffer`.
PSID currentUser(std::vector<BYTE>& buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  // Meant to fail: it only tells how many bytes the second call needs.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  const bool got = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  return got ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
}

// WRITE_DAC and WRITE_OWNER count too, since their holder could grant himself the rest. An entry
// that allows only reading attributes does not.
constexpr ACCESS_MASK kReadOrWrite = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ |
                                     GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;

// Who else the access list lets read or write the file; nothing where only its owner, the system and
// the administrators may.
std::optional<std::string> otherReader(PACL dacl, PSID owner) {
  if (!dacl) return "Everyone";  // no list at all: anyone may do anything
  // A list that is present but empty allows nobody, so the loop ends without a finding, the
  // opposite of a missing list. Deny entries are passed over and do not offset an allow entry.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    // The SID is stored inside the entry itself, starting at this field, so its address serves as
    // the SID.
    const PSID sid = &allowed->SidStart;
    if ((allowed->Mask & kReadOrWrite) == 0 || EqualSid(sid, owner) || isWellKnown(sid, WinLocalSystemSid) ||
        isWellKnown(sid, WinBuiltinAdministratorsSid))
      continue;
    // The first such account is enough to refuse the file; later ones are not listed.
    return accountOf(sid);
  }
  return std::nullopt;
}

std::string exposureText(const std::string& what) {
  return "必须是运行本程序的用户自己的文件，且只有该用户可读写（属性 → 安全：只留该用户、SYSTEM 与 "
         "Administrators）；现为" +
         what + "。";
}

}  // namespace

PrivateFileRead readPrivateFile(const std::filesystem::path& path, std::size_t most) {
  std::error_code error;
  const FileHandle file = openToRead(path, error);
  if (error) return {.error = error};
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetSecurityInfo(win32::handleOf(file), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                       nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return {.error = win32::errorOf(status)};
  std::vector<BYTE> userBuffer;
  const PSID user = currentUser(userBuffer);
  std::string exposure;
  // An unknown user counts as a mismatch, so the file is refused. The comparison is exact: a file
  // owned by the Administrators group is refused even if the user belongs to it.
  if (!user || !EqualSid(owner, user)) {
    exposure = exposureText("属主 " + accountOf(owner));
  } else if (const auto other = otherReader(dacl, owner)) {
    exposure = exposureText(" " + *other + " 也可访问");
  }
  // `owner` and `dacl` point into the descriptor, so it is freed only after both checks have
  // copied what they need into `exposure`.
  LocalFree(descriptor);
  if (!exposure.empty()) return {.exposure = exposure};
  std::string bytes;
  if (const std::error_code error = readUpTo(file, most, bytes)) return {.error = error};
  return {.bytes = std::move(bytes)};
}

std::string hostName() {
  wchar_t name[256];
  DWORD length = std::size(name);
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length)) return {};
  // On success `length` no longer holds the buffer's size but the name's length without its
  // terminator.
  return win32::utf8Of(std::wstring_view(name, length));
}

}  // namespace velmora
