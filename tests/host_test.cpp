// zarni-host as a script sees it: one command, one JSON line, exit status 0 or 1.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <filesystem>
#include <fstream>

#include "zq/base/settings.h"

namespace {

struct HostRun {
  int status;
  std::string out;
};

HostRun host(const std::string& args, const std::string& env = "") {
  std::string cmd = env + ZARNI_HOST + " " + args + " 2>/dev/null";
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

TEST(Host, MissingArgumentOfACommand) {
  auto r = host("invoke save_note '{\"path\": \"a.md\", \"tags\": []}'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\"invalid args `body` for command `save_note`: command save_note missing required key body\"\n");
}

TEST(Host, SavingTheLocaleWritesTheDefaultsWithIt) {
  char tmpl[] = "/tmp/zarni-host-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string env = "HOME=" + dir + " XDG_CONFIG_HOME=" + dir + "/config XDG_DATA_HOME=" + dir + "/data ";
  auto r = host("invoke set_locale '{\"locale\": \"en\"}'", env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "null\n");
  std::ifstream in(dir + "/config/app.zarni.desktop/settings.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  zq::Settings want;
  want.locale = "en";
  EXPECT_EQ(text, *want.to_json());
  std::filesystem::remove_all(dir);
}

TEST(Host, BadUsage) {
  EXPECT_EQ(host("invoke").status, 2);
  EXPECT_EQ(host("invoke get_locale 'not json'").status, 2);
}

// The arguments are read as the windows and serve read them: a repeated key at any depth is no
// JSON of ours, so which of the two values counts is never a guess.
TEST(Host, RepeatedKeysInTheArgumentsAreRefused) {
  for (const char* args : {R"('{"path":"a.md","path":"b.md"}')", R"('{"o":{"a":1,"a":2}}')",
                           R"('[{"k":1,"k":1}]')"})
    EXPECT_EQ(host(std::string("invoke get_locale ") + args).status, 2) << args;
  EXPECT_EQ(host(R"(invoke get_locale '{"o":{"a":1},"p":{"a":2}}')").status, 0);
}

}  // namespace
