/*
 * Tests the registry code against the real HKEY_LOCAL_MACHINE, so the process needs the right to
 * write there. Each test fills a randomly named key through the Windows API, then reads and
 * deletes through the platform interfaces and compares the errors. An error object converts to
 * true when it holds a failure, so EXPECT_FALSE on a call that returns one means it succeeded.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <random>

#include "platform/windows/win_util.h"

namespace kelmoria::platform {
namespace {

// A key of the test's own under HKLM\SOFTWARE, removed afterwards.
class TestKey {
 public:
  // Only picks the name; the key comes into being with the first SetValue. The random number keeps
  // runs from meeting each other's keys.
  TestKey() {
    std::random_device rd;
    path_ = "SOFTWARE\\KelmoriaTest-" + std::to_string(rd());
  }
  ~TestKey() { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, win::Widen(path_).c_str()); }
  const std::string& path() const { return path_; }

  // Creates the subkey if needed, with any missing parents, then writes the value. An empty subkey
  // means the test's own key. An empty name with REG_NONE creates the subkey and writes no value.
  void SetValue(const std::string& subkey, const std::string& name, DWORD type,
                const std::wstring& data) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, win::Widen(Sub(subkey)).c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (!name.empty() || type != REG_NONE) {
      // The size is in bytes and includes the terminator, as the registry expects for text.
      ASSERT_EQ(::RegSetValueExW(key, win::Widen(name).c_str(), 0, type,
                                 reinterpret_cast<const BYTE*>(data.c_str()),
                                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
                ERROR_SUCCESS);
    }
    ::RegCloseKey(key);
  }
  std::string Sub(const std::string& subkey) const {
    return subkey.empty() ? path_ : path_ + "\\" + subkey;
  }

 private:
  std::string path_;
};

constexpr char kClient[] = "00000000000000000000000000000000";

// The installer-action walk: list the components, read each one's
// permanent client, delete it where it names us.
TEST(WindowsRegistryTest, ComponentRegistrationsCanBeListedReadAndRemoved) {
  TestKey t;
  // GuidB is created before GuidA, while the list below must come back sorted.
  t.SetValue("GuidB", kClient, REG_SZ, L"C:\\Program Files\\Kelmoria-Agent\\kelmoria-agent.exe");
  t.SetValue("GuidA", kClient, REG_EXPAND_SZ, L"%ProgramFiles%\\Other\\other.exe");
  // A component without values still has to be listed.
  t.SetValue("GuidC", "", REG_NONE, L"");
  auto reg = HostRegistry();

  auto components = reg->OpenKey(RegistryRoot::kLocalMachine, t.path(), kKeyRead);
  ASSERT_TRUE(components) << components.error().Message();
  auto names = (*components)->SubKeyNames();
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"GuidA", "GuidB", "GuidC"}));
  EXPECT_FALSE((*components)->Close());

  auto a = reg->OpenKey(RegistryRoot::kLocalMachine, t.Sub("GuidA"), kKeyRead | kKeyWrite);
  ASSERT_TRUE(a);
  EXPECT_EQ(*(*a)->GetStringValue(kClient), "%ProgramFiles%\\Other\\other.exe");  // not expanded
  auto missing = (*a)->GetStringValue("absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrRegistryNotFound()));

  // Opened for reading only: the delete is refused, as the installer's
  // second open with set-value access exists for.
  auto read_only = reg->OpenKey(RegistryRoot::kLocalMachine, t.Sub("GuidB"), kKeyRead);
  ASSERT_TRUE(read_only);
  EXPECT_EQ(*(*read_only)->GetStringValue(kClient),
            "C:\\Program Files\\Kelmoria-Agent\\kelmoria-agent.exe");
  // The value was just read through this key, so the refusal is about access and not about a
  // missing value.
  EXPECT_TRUE((*read_only)->DeleteValue(kClient).Is(ErrRegistryAccessDenied()));
  // Set-value access alone is enough to delete, without any right to read.
  auto writable = reg->OpenKey(RegistryRoot::kLocalMachine, t.Sub("GuidB"), kKeySetValue);
  ASSERT_TRUE(writable);
  EXPECT_FALSE((*writable)->DeleteValue(kClient));
  // Deleting twice reports not found, which also shows that the first delete took effect.
  EXPECT_TRUE((*writable)->DeleteValue(kClient).Is(ErrRegistryNotFound()));
  EXPECT_FALSE((*writable)->Close());
  // The key opened before the delete sees the change, since handles read the live registry and
  // hold no copy.
  EXPECT_TRUE((*read_only)->GetStringValue(kClient).error().Is(ErrRegistryNotFound()));

  // A closed key refuses everything, its own Close included.
  EXPECT_FALSE((*read_only)->Close());
  EXPECT_TRUE((*read_only)->Close().Is(ErrRegistryInvalidHandle()));
  EXPECT_TRUE((*read_only)->SubKeyNames().error().Is(ErrRegistryInvalidHandle()));
  EXPECT_TRUE((*read_only)->GetStringValue(kClient).error().Is(ErrRegistryInvalidHandle()));
  EXPECT_TRUE((*read_only)->DeleteValue(kClient).Is(ErrRegistryInvalidHandle()));

  auto none = reg->OpenKey(RegistryRoot::kLocalMachine, t.Sub("NoSuchComponent"), kKeyRead);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrRegistryNotFound()));
}

TEST(WindowsRegistryTest, OnlyTextValuesReadAsText) {
  TestKey t;
  // This call also creates the test's key, which the open below depends on. Its empty text checks
  // that a value holding just a terminator reads as "".
  t.SetValue("", "text", REG_SZ, L"");
  HKEY key = nullptr;
  ASSERT_EQ(
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::Widen(t.path()).c_str(), 0, KEY_SET_VALUE, &key),
      ERROR_SUCCESS);
  const DWORD number = 5;
  ASSERT_EQ(::RegSetValueExW(key, L"number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                             sizeof number),
            ERROR_SUCCESS);
  // Long enough to need a buffer sized from the value: 5001 characters with the terminator, or
  // 10002 bytes.
  const std::wstring long_text(5000, L'k');
  ASSERT_EQ(
      ::RegSetValueExW(key, L"long", 0, REG_SZ, reinterpret_cast<const BYTE*>(long_text.c_str()),
                       static_cast<DWORD>((long_text.size() + 1) * sizeof(wchar_t))),
      ERROR_SUCCESS);
  ::RegCloseKey(key);

  // Query access covers reading values but not listing subkeys, which the last check relies on.
  auto k = HostRegistry()->OpenKey(RegistryRoot::kLocalMachine, t.path(), kKeyQueryValue);
  ASSERT_TRUE(k);
  EXPECT_EQ(*(*k)->GetStringValue("text"), "");
  EXPECT_EQ(*(*k)->GetStringValue("long"), std::string(5000, 'k'));
  auto n = (*k)->GetStringValue("number");
  ASSERT_FALSE(n);
  // The value exists with the wrong type, so the error must differ from that of an absent value.
  EXPECT_FALSE(n.error().Is(ErrRegistryNotFound()));
  // Opened without enumerate access.
  EXPECT_TRUE((*k)->SubKeyNames().error().Is(ErrRegistryAccessDenied()));
}

}  // namespace
}  // namespace kelmoria::platform
