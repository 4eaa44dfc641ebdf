// Task helpers shared by every back end: the page-reading and page-check texts, the proofreading
// reply, the tidying of structured results, and the lenient readers of structured replies (a
// member that is missing or of another type reads as empty; numbers are non-negative integers).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "zq/ai/prompts.h"
#include "zq/ai/provider.h"

namespace zq::ai {

std::string collapse_spaces(std::string_view text);

// The proofreading of a note's blocks: one text per block given (corrected or unchanged) and
// the one summary of the changes when exactly one piece gave one.
struct Proofreading {
  std::vector<std::string> blocks;
  std::string summary;
};
// Cuts the blocks into pieces of whole sentences as long as the provider takes, has each piece
// proofread, and puts the corrected text back. Nothing when cancelled; no block changes then.
Maybe<Proofreading> proofread_blocks(AiProvider& provider, const std::vector<std::string>& blocks,
                                     std::string_view language, const CancelFlag& cancel);
// The paragraphs of a text: runs of non-blank lines, each joined by "\n".
std::vector<std::string> paragraphs(std::string_view text);
std::string tidy_reading(std::string_view text);
std::string page_check_message(const PageCheckRequest& request);
PageCheck read_page_check_reply(std::string_view reply);
ProofreadPiece read_proofread_reply(std::string_view reply);

Result<Review> tidy_review(Review review, std::size_t notes);
Result<WikiReply> finish_wiki_page(WikiReply reply, std::string_view topic, const std::vector<NamedPassage>& passages);
Result<FilingSuggestion> check_filing(FilingSuggestion suggestion, const FilingRequest& request);

Result<FilingSuggestion> read_filing_reply(const SortedJson& reply, const FilingRequest& request);
Result<Review> read_review_reply(const SortedJson& reply, std::size_t notes);
Result<WikiReply> read_wiki_reply(const SortedJson& reply, const WikiRequest& request);

// Decodes a picture file by its content (PNG, JPEG, BMP, GIF, TIFF, ...) to 8-bit RGB.
Result<Picture> open_picture(std::string_view bytes);
// A JPEG of the picture in standard base64, scaled down (Lanczos, three lobes) so that its
// largest side is at most `largest_side` pixels.
Result<std::string> picture_for_service(const Picture& picture, std::uint32_t largest_side);

}  // namespace zq::ai
