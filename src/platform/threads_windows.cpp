#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "platform/errors_windows.h"
#include "platform/threads.h"

namespace platform {

unsigned usableCpuCount() {
  const HANDLE process = ::GetCurrentProcess();
  // A process whose threads may run in several processor groups may use all of each.
  USHORT groupCount = 0;
  (void)::GetProcessGroupAffinity(process, &groupCount, nullptr);
  if (groupCount > 1) {
    std::vector<USHORT> groups(groupCount);
    if (::GetProcessGroupAffinity(process, &groupCount, groups.data())) {
      unsigned total = 0;
      for (USHORT i = 0; i < groupCount; ++i) total += ::GetActiveProcessorCount(groups[i]);
      if (total > 0) return total;
    }
  }
  // Within one group, the affinity mask says which of its processors.
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (::GetProcessAffinityMask(process, &processMask, &systemMask) && processMask != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(processMask)));
  }
  return std::max<unsigned>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 1u);
}

void nameThisThread(std::string_view name) {
  // SetThreadDescription came with Windows 10 1607; on older systems threads stay unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto setDescription = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (setDescription == nullptr) return;
  const std::wstring wide = widen(name);
  (void)setDescription(::GetCurrentThread(), wide.c_str());
}

}  // namespace platform
