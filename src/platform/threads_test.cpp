#include "platform/threads.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(CpusAllowedByCpuMax, QuotasRoundUpToWholeCpus) {
  struct Case {
    const char* text;
    unsigned cpus;
  };
  const Case cases[] = {
      {"150000 100000\n", 2},  // one and a half CPUs keep two busy part of the time
      {"50000 100000\n", 1},   // half a CPU still needs one thread
      {"200000 100000", 2},
      {"1000 100000\n", 1},
      {"400000 50000\n", 8},
      {"  300000 100000  \n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cpusAllowedByCpuMax(c.text), c.cpus);
  }
}

TEST(CpusAllowedByCpuMax, NoQuotaOrNotAQuota) {
  const char* const cases[] = {
      "max 100000\n",  // no quota
      "max 100000",
      "",
      "\n",
      "garbage",
      "150000",             // no period
      "150000 0",           // a period of nothing
      "0 100000",           // the kernel never reports a quota of nothing
      "-50000 100000",
      "150000 100000 7",
      "15x000 100000",
      "150000 10000o",
      "99999999999999999999999 100000",  // beyond 64 bits
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(cpusAllowedByCpuMax(text), std::nullopt);
  }
}

TEST(CgroupV2PathIn, FindsTheUnifiedHierarchysLine) {
  struct Case {
    const char* text;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"0::/user.slice/user-1000.slice/session-2.scope\n", "/user.slice/user-1000.slice/session-2.scope"},
      {"0::/\n", "/"},
      // A hybrid system lists the version 1 hierarchies too.
      {"12:cpu,cpuacct:/docker/abc\n1:name=systemd:/init.scope\n0::/init.scope\n", "/init.scope"},
      {"12:cpu,cpuacct:/docker/abc\n1:name=systemd:/init.scope\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cgroupV2PathIn(c.text), c.path);
  }
}

}  // namespace
}  // namespace platform
