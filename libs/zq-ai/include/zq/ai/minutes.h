// The minutes of a recording: the record with its entries and JSON form, the driver that has a
// back end write them part by part and join the parts, the user messages and schemas the online
// back ends send, and the lenient readers of a back end's structured reply.
// Invariants: the JSON form always holds every key in declaration order ("piece" as a number or
// null, "who" and "when" as texts); reading it is all or nothing; a driver run keeps nothing
// between calls and makes one back-end call at a time, parts in order.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/ai/provider.h"
#include "zq/ai/state.h"
#include "zq/base/error.h"
#include "zq/base/json.h"

namespace zq::minutes {

struct AgendaItem {
  std::string item;
  std::string text;
  std::optional<std::uint64_t> piece;
  bool operator==(const AgendaItem&) const = default;
};
struct Point {
  std::string text;
  std::optional<std::uint64_t> piece;
  bool operator==(const Point&) const = default;
};
struct Action {
  std::string text;
  std::string who;
  std::string when;
  std::optional<std::uint64_t> piece;
  bool operator==(const Action&) const = default;
};
struct Minutes {
  std::string summary;
  std::vector<AgendaItem> agenda;
  std::vector<Point> points;
  std::vector<Point> decisions;
  std::vector<Action> actions;
  std::vector<Point> questions;
  bool operator==(const Minutes&) const = default;
};

// The JSON form, every key always written.
Json to_json_value(const Minutes& minutes);
// Reads a minutes value (an object, or for command arguments also the array form). All or nothing.
std::expected<Minutes, std::string> read_minutes(const Json& value);
// Reads minutes from stored text: a key written twice anywhere refuses the value.
std::expected<Minutes, std::string> read_minutes_text(std::string_view text);

// One transcript piece: its text and the kind words of its marks.
struct MinutesPiece {
  std::string text;
  std::vector<std::string> marks;
};

// The starts of the parts: pieces grouped while their costs (characters + 8) fit the limit
// (raised to 200 when smaller); one empty part for no pieces.
std::vector<std::size_t> part_starts(const std::vector<MinutesPiece>& pieces, std::size_t limit);
// "[n] text\n" per piece, " (marked: a, b)" after the number when it has marks.
std::string part_transcript(const std::vector<MinutesPiece>& pieces, std::size_t first, std::size_t end);

// The agenda's items as one text, none when it holds only white space.
std::optional<std::string> agenda_text(const std::vector<std::string>& agenda);
std::string agenda_block(const std::optional<std::string>& agenda);
// The messages of the part and joining requests the back ends are given.
std::string part_prompt(const zq::ai::PartMinutesRequest& request);
std::string joined_prompt(const zq::ai::JoinedMinutesRequest& request);
extern const std::string_view PART_MINUTES_SYSTEM_PROMPT;
extern const std::string_view JOINED_MINUTES_SYSTEM_PROMPT;
nlohmann::json minutes_schema();
nlohmann::json joined_minutes_schema();
// Lenient readers of a structured reply; never fail.
Minutes read_part_minutes(const Json& reply, const zq::ai::PartMinutesRequest& request);
Minutes read_joined_minutes(const Json& reply);

// The online back ends' side of the minutes: a structured reply handed back whole for the
// driver's lenient reader.
zq::ai::Minutes minutes_of_reply(const nlohmann::json& reply);

using Progress = std::function<void(std::size_t done, std::size_t total)>;
// Writes the minutes with the back end: each part, then the joining step when there are two parts
// or more. Nothing when a back-end call saw the flag; "err.ai.reply" when the result is empty.
zq::ai::Maybe<Minutes> write_minutes(zq::ai::AiProvider& provider, const std::vector<MinutesPiece>& pieces,
                                     const std::optional<std::string>& agenda, std::string_view language,
                                     const zq::ai::CancelFlag& cancel, const Progress& progress);

}  // namespace zq::minutes
