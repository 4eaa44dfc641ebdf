// AppError parameters stay sorted by name so every writer walks them in the same order.
#include "zq/base/error.h"

#include <algorithm>

#include "zq/i18n.h"

namespace zq {

AppError& AppError::set_param(std::string_view name, std::string value) & {
  auto it = std::lower_bound(params_.begin(), params_.end(), name,
                             [](const auto& p, std::string_view n) { return std::string_view(p.first) < n; });
  if (it != params_.end() && it->first == name) {
    it->second = std::move(value);
  } else {
    params_.insert(it, {std::string(name), std::move(value)});
  }
  return *this;
}

AppError&& AppError::set_param(std::string_view name, std::string value) && {
  set_param(name, std::move(value));
  return std::move(*this);
}

const std::string* AppError::param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return &v;
  return nullptr;
}

namespace {

// Parameters that carry a count or a number; in Bengali they are shown in Bengali digits. Every
// other value (a path, a name, a failure's text) is shown exactly as it is.
bool numeric_param(std::string_view name) {
  for (std::string_view n : {"count", "days", "done", "minutes", "n", "page", "percent", "size", "total", "words"})
    if (n == name) return true;
  return false;
}

}  // namespace

std::string AppError::fmt_in(bool english) const {
  if (english) return i18n::translate_in(true, code_, params_);
  Params shown = params_;
  for (auto& [name, value] : shown)
    if (numeric_param(name)) value = i18n::localise_digits(false, value);
  return i18n::translate_in(false, code_, shown);
}

std::string AppError::fmt() const { return fmt_in(i18n::is_english()); }

}  // namespace zq
