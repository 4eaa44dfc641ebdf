// The command layer: the fixed list of command names, the wrappers that read arguments by key,
// and `invoke_handler`, which finds a command by its exact name and answers it exactly once.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "zq/vault/align.h"
#include "zq/base/error.h"
#include "zq/base/json.h"

namespace zarni {

using zq::AppError;
using zq::Json;
using Answer = std::expected<Json, AppError>;

// Resolves (ok) or rejects the page's pending call with a JSON text. Used exactly once.
using Responder = std::function<void(bool ok, std::string json)>;
// Resolves the page's pending call with raw bytes (the sound answers of reading aloud).
using BytesResponder = std::function<void(std::string bytes)>;

struct Invocation {
  std::string name;
  Json payload = Json::object();
  bool bytes_payload = false;  // the shell allows a raw byte payload, which no command reads
  std::string window = "main";
  Responder respond;
  // Where a bytes answer goes. A shell that sets none receives the bytes through `respond` as a
  // JSON array of byte values (0 to 255).
  BytesResponder respond_bytes;
};

// A handler answers raw bytes by answering this value; the table hands them to `respond_bytes`.
inline Json bytes_answer(std::string_view bytes) {
  return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

using zq::Align;
using zq::HeadingAlign;

// One call of a command: reads page arguments by key. The first argument that cannot be read
// records the rejection text; later reads return empty values and the wrapper answers the rejection.
class Call {
 public:
  Call(App& app, std::string_view name, const Json& payload, bool bytes, std::string_view window)
      : app(app), name_(name), payload_(payload), bytes_(bytes), window_(window) {}

  App& app;
  std::string_view command() const { return name_; }
  std::string_view window() const { return window_; }

  std::string text(std::string_view key);
  std::optional<std::string> opt_text(std::string_view key);
  std::vector<std::string> text_list(std::string_view key);
  std::uint64_t u64(std::string_view key);
  std::int64_t i64(std::string_view key);
  std::uint32_t u32(std::string_view key);
  double f64(std::string_view key);
  float f32(std::string_view key);
  bool boolean(std::string_view key);
  Align align(std::string_view key);
  HeadingAlign heading_align(std::string_view key);
  // A record argument: `read` turns its JSON value into T or gives the reader's message.
  template <class T>
  T record(std::string_view key, const std::function<std::expected<T, std::string>(const Json&)>& read) {
    const Json* v = value(key, false);
    if (!v) return T{};
    auto r = read(*v);
    if (!r) {
      fail(key, r.error());
      return T{};
    }
    return std::move(*r);
  }
  template <class T>
  std::optional<T> opt_record(std::string_view key,
                              const std::function<std::expected<T, std::string>(const Json&)>& read) {
    const Json* v = value(key, true);
    if (!v || v->is_null()) return std::nullopt;
    auto r = read(*v);
    if (!r) {
      fail(key, r.error());
      return std::nullopt;
    }
    return std::move(*r);
  }

  bool bad() const { return rejection_.has_value(); }
  const std::string& rejection() const { return *rejection_; }
  // Records a bad argument with the reader's message (for wrappers that read values themselves).
  void fail(std::string_view key, const std::string& reason);
  // The value under a key, or nullptr (recording the rejection when it is required and missing).
  const Json* value(std::string_view key, bool optional);

 private:
  std::string_view name_;
  const Json& payload_;
  bool bytes_;
  std::string_view window_;
  std::optional<std::string> rejection_;
};

using Handler = std::function<Answer(Call&)>;

struct CommandName {
  std::string_view name;
  bool async;
};

// Every command of the program, in registration order.
extern const std::array<CommandName, 105> COMMAND_LIST;

class CommandTable {
 public:
  explicit CommandTable(App& app);
  // Registers the body of a listed command; sync or async as the list says.
  void add(std::string_view name, Handler handler);
  // False (doing nothing) when the name is not a registered command.
  bool invoke_handler(Invocation inv);
  bool registered(std::string_view name) const;
  App& app() { return app_; }

 private:
  struct Entry {
    std::string_view name;
    bool async;
    Handler handler;
  };
  void run(const Entry& e, Invocation& inv);
  App& app_;
  std::array<std::vector<Entry>, 23> by_length_;
};

// Answers an invocation that no command took, as the shell does.
void reject_unknown(Invocation& inv);

// Registers every area's commands.
void register_all_commands(CommandTable& table);

}  // namespace zarni
