// Opening a file or a web address with the user's default program (GIO's default handlers).
#pragma once
#include <expected>
#include <string>

namespace zq::platform {

// A web address or URI is handed on as it is; an absolute path is opened as a file.
std::expected<void, std::string> open_with_default(const std::string& uri_or_path);

}  // namespace zq::platform
