// The engines that only some commands use (ONNX Runtime, whisper, Tesseract, FFmpeg, LAME,
// Poppler...) are not linked into the programs: every linked library is loaded at start, and they
// are most of the start's time in the dynamic loader. Each is opened here by its soname on first
// need and the few functions we call are resolved into a table of pointers. A library once opened
// is never closed: engines keep threads and static state that outlive their callers.
#pragma once
#include <array>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

class SharedLibrary {
 public:
  // The library by file name (a soname, searched as the loader searches) or path; the loader's
  // text when it cannot be opened.
  static std::expected<SharedLibrary, std::string> open(const std::string& name);

  // The address of a symbol of the library (or of the libraries it loaded); the text naming
  // the missing symbol when there is none.
  std::expected<void*, std::string> symbol(const char* name) const;

  // Resolves a function into its slot of a table, keeping the first failure in `error`, so a
  // table is filled in one pass and checked once.
  template <class F>
  void bind(F*& slot, const char* name, std::string& error) const {
    auto s = symbol(name);
    if (!s) {
      if (error.empty()) error = s.error();
      slot = nullptr;
      return;
    }
    slot = reinterpret_cast<F*>(*s);
  }

  const std::string& name() const { return name_; }

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* handle_;
  std::string name_;
};

// Fills table.fn from the library under the function's own name; the header's declaration gives
// the slot's type (declare the slot as `decltype(&::fn) fn;`).
#define ZQ_BIND(library, table, fn, error) (library).bind((table).fn, #fn, (error))

// The reason an engine's table gives, ahead of the loader's own text, when one of its libraries
// cannot be opened: the engine is missing, which is no fault of what it was asked to read.
inline constexpr std::string_view ENGINE_MISSING = "the engine is missing";

// An engine's table of functions, filled once on first need, and why it could not be.
template <class Table>
struct EngineTable {
  Table fns{};
  std::expected<void, std::string> state;
};

// The engine's table, filled the first time it is asked for: the libraries are opened in the
// order given (a library's own dependencies first; the first that cannot be opened is the
// failure, ENGINE_MISSING and the loader's text), then `bind(libraries, table, error)` resolves the functions, keeping the first
// missing one in `error`. Every later call answers the same table and the same failure.
template <class Table, std::size_t N, class Bind>
const EngineTable<Table>& engine_table(const std::array<std::string, N>& sonames, Bind bind) {
  static EngineTable<Table> engine;
  static std::once_flag once;
  std::call_once(once, [&] {
    std::vector<SharedLibrary> libraries;
    for (const std::string& name : sonames) {
      auto lib = SharedLibrary::open(name);
      if (!lib) {
        engine.state = std::unexpected(std::string(ENGINE_MISSING) + ": " + lib.error());
        return;
      }
      libraries.push_back(std::move(*lib));
    }
    std::string error;
    bind(libraries, engine.fns, error);
    if (!error.empty()) engine.state = std::unexpected(error);
  });
  return engine;
}

}  // namespace zq
