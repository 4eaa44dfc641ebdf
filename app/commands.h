// The command layer: the fixed list of command names, the wrappers that read arguments by key,
// and `invoke_handler`, which finds a command by its exact name and answers it exactly once.
#pragma once
#include <algorithm>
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

// Every command of the program, in registration order. A command whose body has not landed is
// listed but not registered: it answers "Command … not found" until it is.
inline constexpr auto COMMAND_LIST = std::to_array<CommandName>({
    {"capture_info", false},
    {"close_capture", false},
    {"open_capture", false},
    {"capture_text", false},
    {"create_note", false},
    {"list_tree", false},
    {"choose_vault", true},
    {"create_default_vault", false},
    {"vault_info", false},
    {"image_file", false},
    {"save_image", false},
    {"move_note", false},
    {"delete_folder", false},
    {"create_folder", false},
    {"restore_note", false},
    {"version_body", false},
    {"note_history", false},
    {"checkpoint_note", false},
    {"delete_note", false},
    {"rename_note", false},
    {"set_note_heading_align", false},
    {"set_note_align", false},
    {"save_note", false},
    {"read_note", false},
    {"get_locale", false},
    {"tour_seen", false},
    {"finish_tour", false},
    {"open_maker_site", false},
    {"app_version", false},
    {"set_locale", false},
    {"set_ai_options", false},
    {"clear_api_key", false},
    {"set_api_key", false},
    {"ai_info", false},
    {"search_notes", true},
    {"apply_filing", false},
    {"suggest_filing", true},
    {"ask_help", false},
    {"cancel_ask", false},
    {"ask", false},
    {"proofread_note", true},
    {"save_wiki", false},
    {"draft_wiki", true},
    {"add_link", false},
    {"keep_review", false},
    {"weekly_review", true},
    {"review_overview", false},
    {"export_book", true},
    {"book_html", false},
    {"order_chapters", false},
    {"unset_book", false},
    {"set_book_heading_align", false},
    {"set_book_align", false},
    {"set_book", false},
    {"read_book", false},
    {"list_books", false},
    {"export_pdf", true},
    {"export_word", true},
    {"delete_model", true},
    {"stop_models_download", false},
    {"download_models", false},
    {"models_info", false},
    {"move_vault", true},
    {"move_models", true},
    {"folders_info", false},
    {"recording_chosen", false},
    {"recording_set_agenda", false},
    {"recording_set_minutes", false},
    {"recording_minutes", true},
    {"record_stop", true},
    {"record_mark", false},
    {"stop_dictation", false},
    {"start_dictation", true},
    {"clear_dictation_key", false},
    {"set_dictation_key", false},
    {"set_dictation_options", false},
    {"dictation_info", false},
    {"record_pause", false},
    {"record_status", false},
    {"record_start", false},
    {"delete_recording", false},
    {"finish_recording", false},
    {"save_recording_piece", false},
    {"read_recording", false},
    {"stop_recording", false},
    {"start_recording", false},
    {"choose_recording", true},
    {"recording_info", false},
    {"try_service_voice", true},
    {"set_service_voice", false},
    {"service_voices", true},
    {"stop_saving_audio", false},
    {"save_audio", true},
    {"speak", true},
    {"set_voice_options", false},
    {"voice_info", false},
    {"delete_scan", false},
    {"finish_scan", false},
    {"check_scan_page", true},
    {"save_scan_page", false},
    {"read_scan", false},
    {"stop_scan", false},
    {"import_scan", true},
    {"scan_info", false},
    {"index_status", false}
});

inline constexpr size_t MIN_COMMAND_NAME = std::ranges::min(COMMAND_LIST, {}, [](const CommandName& c) {
                                              return c.name.size();
                                            }).name.size();
inline constexpr size_t MAX_COMMAND_NAME = std::ranges::max(COMMAND_LIST, {}, [](const CommandName& c) {
                                              return c.name.size();
                                            }).name.size();

namespace detail {
constexpr bool command_names_unique() {
  for (size_t i = 0; i < COMMAND_LIST.size(); ++i)
    for (size_t j = i + 1; j < COMMAND_LIST.size(); ++j)
      if (COMMAND_LIST[i].name == COMMAND_LIST[j].name) return false;
  return true;
}
constexpr bool command_names_well_formed() {
  for (const auto& c : COMMAND_LIST)
    for (char ch : c.name)
      if (!((ch >= 'a' && ch <= 'z') || ch == '_')) return false;
  return true;
}
}  // namespace detail
static_assert(detail::command_names_unique(), "a command name is listed twice");
static_assert(detail::command_names_well_formed(), "command names are lower-case words joined by '_'");
static_assert(MIN_COMMAND_NAME > 0);

class CommandTable {
 public:
  explicit CommandTable(App& app);
  // Registers the body of a listed command; sync or async as the list says. A name missing from
  // the list or registered twice is a programming mistake: the program stops at start-up with a
  // message naming the command, in every build.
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
  std::array<std::vector<Entry>, MAX_COMMAND_NAME + 1> by_length_;
};

// Answers an invocation that no command took, as the shell does.
void reject_unknown(Invocation& inv);

// Registers every area's commands.
void register_all_commands(CommandTable& table);

}  // namespace zarni
