// AppError: the one error type that crosses every boundary of the program.
// It holds a message key (never user-facing text) and named text parameters kept in
// ascending byte order of their names; the text is made only at the edge (`fmt`).
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zq {

class AppError {
 public:
  using Params = std::vector<std::pair<std::string, std::string>>;

  explicit AppError(std::string_view code) : code_(code) {}

  // Sets (or replaces in place) a parameter; chains.
  AppError& set_param(std::string_view name, std::string value) &;
  AppError&& set_param(std::string_view name, std::string value) &&;
  AppError& set_param_copy(std::string_view name, std::string_view value) & {
    return set_param(name, std::string(value));
  }
  AppError&& set_param_copy(std::string_view name, std::string_view value) && {
    return std::move(set_param(name, std::string(value)));
  }

  const std::string& code() const { return code_; }
  const Params& params() const { return params_; }
  const std::string* param(std::string_view name) const;

  // The message in the current interface language.
  std::string fmt() const;
  // The message in a given language.
  std::string fmt_in(bool english) const;

  bool operator==(const AppError&) const = default;

 private:
  std::string code_;
  Params params_;
};

// Shorthands for the common shapes.
inline AppError err(std::string_view code) { return AppError(code); }
inline AppError err(std::string_view code, std::string_view name, std::string value) {
  return AppError(code).set_param(name, std::move(value));
}
inline AppError err_reason(std::string_view code, std::string reason) {
  return AppError(code).set_param("reason", std::move(reason));
}

template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

}  // namespace zq

// Forwarding a failure: `ZQ_TRY(auto v, expr);` binds the value of a `Result` or returns its
// error from the enclosing function, which must itself return a `Result`/`Status`;
// `ZQ_TRY_VOID(expr);` does the same for a `Status` or a result whose value is not needed.
// `expr` is evaluated once into a local of its own (a copy when it names an lvalue, so nothing
// the caller holds is moved from). ZQ_TRY declares a variable: use it as a statement of its own.
#define ZQ_TRY_CAT2(a, b) a##b
#define ZQ_TRY_CAT(a, b) ZQ_TRY_CAT2(a, b)
#define ZQ_TRY_IMPL(tmp, decl, expr)                                \
  auto tmp = (expr);                                                \
  if (!tmp) return std::unexpected(std::move(tmp).error());         \
  decl = std::move(*tmp)
#define ZQ_TRY(decl, expr) ZQ_TRY_IMPL(ZQ_TRY_CAT(zq_try_, __LINE__), decl, expr)
#define ZQ_TRY_VOID(expr)                                           \
  do {                                                              \
    if (auto zq_try_v = (expr); !zq_try_v) return std::unexpected(std::move(zq_try_v).error()); \
  } while (0)
