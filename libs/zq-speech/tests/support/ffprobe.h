// What ffprobe says of a sound file: the first stream's codec, rate, channels and bit rate and the
// container's duration, as "key" → "value" (the first value of a key wins).
#pragma once
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace zq::speech::testing {

inline std::map<std::string, std::string> probe(const std::filesystem::path& file) {
  std::string cmd = "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,bit_rate "
                    "-show_entries format=duration -of default=nw=1 '" + file.string() + "'";
  std::map<std::string, std::string> out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (auto eq = l.find('='); eq != std::string::npos) out.emplace(l.substr(0, eq), l.substr(eq + 1));
  }
  ::pclose(p);
  return out;
}

}  // namespace zq::speech::testing
