// The fixed prompt texts of the online providers, stored once, word for word.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zq/ai/provider.h"

namespace zq::ai {

extern const std::string_view CLAUDE_ANSWER_SYSTEM_PROMPT;
extern const std::string_view OPENAI_ANSWER_SYSTEM_PROMPT;
extern const std::string_view HANDWRITING_SYSTEM_PROMPT;
extern const std::string_view PRINT_AND_HANDWRITING_SYSTEM_PROMPT;
extern const std::string_view PROOFREAD_SYSTEM_PROMPT;
extern const std::string_view FILING_SYSTEM_PROMPT;
extern const std::string_view WIKI_SYSTEM_PROMPT;
extern const std::string_view REVIEW_SYSTEM_PROMPT;
extern const std::string_view PAGE_CHECK_SYSTEM_PROMPT;
inline constexpr std::string_view READ_PAGE_MESSAGE = "Write out this page.";

// Numbered, tagged items counted from 0: "<tag number=\"n\" name=\"...\">\n...\n</tag>\n\n".
std::string numbered_items(const std::vector<NamedPassage>& items, std::string_view tag, std::size_t most = NO_LIMIT);
std::string proofread_message(std::string_view language, std::string_view piece);
std::string filing_message(const FilingRequest& request, std::size_t most_body_chars);
std::string review_message(const ReviewRequest& request);
std::string wiki_message(const WikiRequest& request);

// JSON schemas of structured replies; every object's members in ascending order of their names.
using SortedJson = nlohmann::json;
SortedJson string_schema();
SortedJson integer_schema();
SortedJson array_schema(SortedJson items);
SortedJson object_schema(SortedJson properties);
SortedJson filing_schema(const FilingRequest& request);
SortedJson review_schema();
SortedJson wiki_schema();

}  // namespace zq::ai
