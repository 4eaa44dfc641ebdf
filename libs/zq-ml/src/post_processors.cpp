// The post-processors of tokenizer.json: TemplateProcessing (special tokens and sequences in the
// order the template names them, each with its type id), the fixed cls/sep forms of
// RobertaProcessing and BertProcessing, and Sequence. Without special tokens the sequences are only
// joined.
#include "zq/ml/tokenizer_parts.h"

namespace zq::ml {

namespace {

// Lays out one or two encoded sequences as the final Encoding, adding the ids of special tokens
// around them. Output grows only through append and append_ids, which extend ids, type_ids and
// attention_mask by the same count, so the three stay parallel. append takes only the ids of its
// source and writes type ids and mask anew, so padding has to come after this step.
// make_post_processor picks the processor from the JSON; its added_tokens tells the encoder
// beforehand how many ids process will add, so truncation can leave room for them.
void append(Encoding& to, const Encoding& from, std::int64_t type_id) {
  to.ids.insert(to.ids.end(), from.ids.begin(), from.ids.end());
  to.type_ids.insert(to.type_ids.end(), from.ids.size(), type_id);
  to.attention_mask.insert(to.attention_mask.end(), from.ids.size(), 1);
}

void append_ids(Encoding& to, const std::vector<std::int64_t>& ids, std::int64_t type_id) {
  to.ids.insert(to.ids.end(), ids.begin(), ids.end());
  to.type_ids.insert(to.type_ids.end(), ids.size(), type_id);
  to.attention_mask.insert(to.attention_mask.end(), ids.size(), 1);
}

// The plain layout the processors fall back to: type id 0 for the first sequence, 1 for the
// second, and a null b means there is no second.
Encoding joined(const Encoding& a, const Encoding* b) {
  Encoding out;
  append(out, a, 0);
  if (b) append(out, *b, 1);
  return out;
}

// One step of a template. When special is set, process emits ids and ignores second; otherwise ids
// stays empty and second picks the sequence to copy.
struct Piece {
  bool special = false;
  std::vector<std::int64_t> ids;  // of a special token
  bool second = false;            // sequence B (else A)
  std::int64_t type_id = 0;
};

class TemplateProcessor final : public PostProcessor {
 public:
  TemplateProcessor(std::vector<Piece> single, std::vector<Piece> pair) : single_(std::move(single)), pair_(std::move(pair)) {}

  std::size_t added_tokens(bool pair) const override {
    std::size_t n = 0;
    // Sums ids rather than pieces, because one special token may stand for several ids. A template
    // of one-id token, sequence, one-id token gives 2.
    for (const auto& p : pair ? pair_ : single_)
      if (p.special) n += p.ids.size();
    return n;
  }

  Encoding process(Encoding a, const Encoding* b, bool add_special) const override {
    if (!add_special) return joined(a, b);
    Encoding out;
    // The presence of b alone selects the template, and added_tokens has to be asked with the
    // matching flag to give the same count.
    for (const auto& p : b ? pair_ : single_) {
      if (p.special) append_ids(out, p.ids, p.type_id);
      else append(out, p.second ? *b : a, p.type_id);
    }
    return out;
  }

 private:
  std::vector<Piece> single_, pair_;
};

// Lays out cls A sep for one sequence. A pair becomes cls A sep B sep, or cls A sep sep B sep with
// double_sep.
class ClsSepProcessor final : public PostProcessor {
 public:
  ClsSepProcessor(std::int64_t cls, std::int64_t sep, bool double_sep) : cls_(cls), sep_(sep), double_sep_(double_sep) {}
  // These counts must match what process appends: cls and sep make 2, a pair adds the closing sep
  // for 3, and the doubled separator makes 4.
  std::size_t added_tokens(bool pair) const override { return pair ? (double_sep_ ? 4 : 3) : 2; }
  Encoding process(Encoding a, const Encoding* b, bool add_special) const override {
    if (!add_special) return joined(a, b);
    Encoding out;
    append_ids(out, {cls_}, 0);
    append(out, a, 0);
    append_ids(out, {sep_}, 0);
    if (b) {
      const std::int64_t t = double_sep_ ? 0 : 1;  // RoBERTa has no second type
      if (double_sep_) append_ids(out, {sep_}, t);
      append(out, *b, t);
      append_ids(out, {sep_}, t);
    }
    return out;
  }

 private:
  std::int64_t cls_, sep_;
  bool double_sep_;
};

class SequenceProcessor final : public PostProcessor {
 public:
  explicit SequenceProcessor(std::vector<std::unique_ptr<PostProcessor>> parts) : parts_(std::move(parts)) {}
  std::size_t added_tokens(bool pair) const override {
    std::size_t n = 0;
    for (const auto& p : parts_) n += p->added_tokens(pair);
    return n;
  }
  Encoding process(Encoding a, const Encoding* b, bool add_special) const override {
    // With no parts there is no front() to call, so the sequences are simply joined.
    if (parts_.empty()) return joined(a, b);
    // The first part merges a and b into one encoding, so the later parts get that result as their
    // only sequence and a null second one.
    Encoding out = parts_.front()->process(std::move(a), b, add_special);
    for (std::size_t k = 1; k < parts_.size(); ++k) out = parts_[k]->process(std::move(out), nullptr, add_special);
    return out;
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> parts_;
};

// Turns a template list into pieces, resolving each special token's name to its ids now so that
// process needs no lookup. Fields of the wrong type throw, and make_post_processor turns that into
// an error.
std::expected<std::vector<Piece>, std::string> template_of(const JsonValue& items, const JsonValue& specials) {
  std::vector<Piece> out;
  if (!items.is_array()) return std::unexpected(std::string("TemplateProcessing: template is not a list"));
  for (const auto& it : items) {
    Piece p;
    if (it.contains("SpecialToken")) {
      const auto& st = it["SpecialToken"];
      const std::string name = st.value("id", std::string());
      // The check must come before specials[name]: indexing a const JSON object with a key it
      // lacks is undefined behaviour.
      if (!specials.is_object() || !specials.contains(name))
        return std::unexpected("TemplateProcessing: special token " + name + " is not declared");
      for (const auto& id : specials[name].value("ids", JsonValue::array())) p.ids.push_back(id.get<std::int64_t>());
      p.special = true;
      p.type_id = st.value("type_id", 0);
    } else if (it.contains("Sequence")) {
      const auto& sq = it["Sequence"];
      // Only "B" selects the second sequence; a missing or different id means the first.
      p.second = sq.value("id", std::string("A")) == "B";
      p.type_id = sq.value("type_id", 0);
    } else {
      return std::unexpected(std::string("TemplateProcessing: unknown template item"));
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::expected<std::unique_ptr<PostProcessor>, std::string> make_post_processor(const JsonValue& j) {
  // A null setting is a success holding a null pointer, meaning no post-processor, so callers test
  // the result and then the pointer.
  if (j.is_null()) return nullptr;
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
    return std::unexpected(std::string("post_processor without a type"));
  const std::string type = j["type"];
  try {
    if (type == "TemplateProcessing") {
      const auto& specials = j.value("special_tokens", JsonValue::object());
      auto single = template_of(j.value("single", JsonValue()), specials);
      if (!single) return std::unexpected(single.error());
      // A missing "pair" is read as an empty list and accepted, while a missing "single" is read
      // as null and refused by template_of.
      auto pair = template_of(j.value("pair", JsonValue::array()), specials);
      if (!pair) return std::unexpected(pair.error());
      return std::make_unique<TemplateProcessor>(std::move(*single), std::move(*pair));
    }
    // cls and sep are lists with the id in second place: ["[CLS]", 101] yields 101. A shorter list
    // makes at(1) throw, which the catch below reports under the type's name.
    if (type == "RobertaProcessing" || type == "BertProcessing")
      return std::make_unique<ClsSepProcessor>(j.at("cls").at(1).get<std::int64_t>(), j.at("sep").at(1).get<std::int64_t>(),
                                               type == "RobertaProcessing");
    if (type == "Sequence") {
      std::vector<std::unique_ptr<PostProcessor>> parts;
      for (const auto& p : j.value("processors", JsonValue::array())) {
        auto made = make_post_processor(p);
        if (!made) return std::unexpected(made.error());
        // Null entries are dropped here because SequenceProcessor calls its parts without checking
        // them.
        if (*made) parts.push_back(std::move(*made));
      }
      return std::make_unique<SequenceProcessor>(std::move(parts));
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(type + ": " + e.what());
  }
  return std::unexpected("unsupported post_processor type " + type);
}

}  // namespace zq::ml
