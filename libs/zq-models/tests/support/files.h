// Test helpers of the model downloads: digests and model files, over the base file helpers.
#pragma once
#include <openssl/evp.h>

#include "../../../zq-base/tests/support/files.h"
#include "zq/base/text.h"
#include "zq/models/download.h"

namespace zq::test {

inline std::string sha256_of(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return zq::hex_text(std::string_view(reinterpret_cast<const char*>(out), n));
}

inline zq::models::ModelFile model_file(const std::string& name, const std::string& data) {
  return {name, sha256_of(data), data.size()};
}

}  // namespace zq::test
