// zarni-host as a script sees it: one command, one JSON line, exit status 0 or 1.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct Run {
  int status;
  std::string out;
};

Run host(const std::string& args) {
  std::string cmd = std::string(ZARNI_HOST) + " " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = ::pclose(p);
  return {WEXITSTATUS(status), out};
}

TEST(Host, UnknownCommandsAreRejectedByName) {
  for (const char* name : {"Ask", "ab", "abcdefghijklmnopqrstuvw"}) {
    auto r = host(std::string("invoke ") + name + " '{}'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("\"Command ") + name + " not found\"\n");
  }
}

TEST(Host, BadUsage) {
  EXPECT_EQ(host("invoke").status, 2);
  EXPECT_EQ(host("invoke get_locale 'not json'").status, 2);
}

}  // namespace
