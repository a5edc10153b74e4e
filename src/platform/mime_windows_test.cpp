#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "platform/mime.h"
#include "platform/mime_internal.h"

namespace platform {
namespace {

std::wstring registeredType(const wchar_t* extension) {
  wchar_t type[256];
  DWORD bytes = sizeof type;
  if (::RegGetValueW(HKEY_CLASSES_ROOT, extension, L"Content Type", RRF_RT_REG_SZ, nullptr, type,
                     &bytes) != ERROR_SUCCESS) {
    return {};
  }
  return type;
}

std::string narrowAscii(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Extensions registered in the registry's classes for one test and removed again at the end;
// one that the system registers already is left as it is.
class RegisteredTypes : public ::testing::Test {
 protected:
  ~RegisteredTypes() override {
    for (const wchar_t* key : added_) ::RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
  }
  void registerType(const wchar_t* extension, const wchar_t* type) {
    if (!registeredType(extension).empty()) return;
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CLASSES_ROOT, extension, L"Content Type", REG_SZ, type,
                                static_cast<DWORD>((wcslen(type) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    added_.push_back(extension);
  }

 private:
  std::vector<const wchar_t*> added_;
};

TEST_F(RegisteredTypes, RegistryComesBeforeTheBuiltInTable) {
  registerType(L".ovennatest", L"application/x-ovenna-test");
  registerType(L".ovennablank", L"text/odd; charset=utf-8");  // cannot be one field: passed over
  registerType(L".webp", L"image/x-registered-webp");         // the built-in table has .webp too
  const MimeTable table = systemMimeTable();
  EXPECT_EQ(table.find(".ovennatest"), "application/x-ovenna-test");
  EXPECT_EQ(table.find(".ovennablank"), "");
  EXPECT_EQ(table.find(".webp"), narrowAscii(registeredType(L".webp")));
  EXPECT_EQ(table.find(".no-such-extension"), "");
}

}  // namespace
}  // namespace platform
