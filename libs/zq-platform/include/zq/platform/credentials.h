// The credential store: secrets kept by name under the service "app.zarni.desktop" in the
// desktop's Secret Service (libsecret; gnome-keyring or any other provider of the interface).
// Invariants: a secret never goes anywhere but the store and the caller (no file, no log, no
// failure text); there is no fallback to a plain file when the Secret Service is missing, the
// operations fail instead; a failure says in the interface's language whether there is no
// keyring, a locked one or another fault, with the store's own text after it in brackets.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zq::platform {

inline constexpr std::string_view CREDENTIAL_SERVICE = "app.zarni.desktop";

// The secret kept under `name`, or none when there is no such entry.
std::expected<std::optional<std::string>, std::string> read_credential(std::string_view name);
// Keeps `secret` under `name`, replacing an earlier one.
std::expected<void, std::string> write_credential(std::string_view name, std::string_view secret);
// Removes the entry; an entry that does not exist counts as removed.
std::expected<void, std::string> delete_credential(std::string_view name);

}  // namespace zq::platform
