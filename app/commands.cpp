// Dispatch by exact name (length first, then a short scan among the names of that length) and
// the argument readers with their rejection texts. Every invocation is answered exactly once.
#include "commands.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>

namespace zarni {


namespace {

// Puts the key and the command name around a reason: key "id" of `cancel_ask` gives "invalid args
// `id` for command `cancel_ask`: " and then the reason.
std::string invalid(std::string_view key, std::string_view name, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(reason);
}

std::string type_error(const Json& v, std::string_view expected) {
  return "invalid type: " + zq::json_unexpected(v) + ", expected " + std::string(expected);
}

}  // namespace

// The first failure wins and later ones are dropped, so the text names the first bad argument in
// the order the handler reads them, not in payload order.
void Call::fail(std::string_view key, const std::string& reason) {
  if (!rejection_) rejection_ = invalid(key, name_, reason);
}

// Every typed reader goes through here. After a rejection it returns nullptr at once, which makes
// the remaining reads fall back to empty values. The pointer leads into the payload, so it is good
// only while the invocation lives. A JSON null counts as found: a required reader then reports a
// wrong type, not a missing key.
const Json* Call::value(std::string_view key, bool optional) {
  if (rejection_) return nullptr;
  // A bytes payload has no keys, so even an optional read is rejected here instead of passing as
  // absent.
  if (bytes_) {
    fail(key, "command " + std::string(name_) + " expected a value for key " + std::string(key) +
                  " but the IPC call used a bytes payload");
    return nullptr;
  }
  const Json* found = nullptr;
  // A payload that is not an object is treated as one without the key: a required read fails, an
  // optional one gets nullptr.
  if (payload_.is_object()) {
    auto it = payload_.find(std::string(key));
    if (it != payload_.end()) found = &*it;
  }
  if (!found && !optional) {
    fail(key, "command " + std::string(name_) + " missing required key " + std::string(key));
    return nullptr;
  }
  return found;
}

std::string Call::text(std::string_view key) {
  const Json* v = value(key, false);
  if (!v) return {};
  if (!v->is_string()) {
    fail(key, type_error(*v, "a string"));
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> Call::opt_text(std::string_view key) {
  const Json* v = value(key, true);
  // Absent and null both mean "not given" and record nothing; any other value that is not a string
  // is still rejected.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    fail(key, type_error(*v, "a string"));
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::vector<std::string> Call::text_list(std::string_view key) {
  const Json* v = value(key, false);
  if (!v) return {};
  if (!v->is_array()) {
    fail(key, type_error(*v, "a sequence"));
    return {};
  }
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // One bad element discards the whole list: ["a", 3] gives an empty vector and a rejection that
    // describes the 3, not the array.
    if (!e.is_string()) {
      fail(key, type_error(e, "a string"));
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::uint64_t Call::u64(std::string_view key) {
  const Json* v = value(key, false);
  if (!v) return 0;
  // The unsigned test comes first because is_number_integer is true for unsigned values too, and
  // those above the int64 maximum must not be read as signed.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Signed storage may still hold a usable value, so 0 and up are converted. -1 is an invalid
  // value, while 1.5 or "1" falls through to the type error below.
  if (v->is_number_integer()) {
    if (v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    fail(key, "invalid value: " + zq::json_unexpected(*v) + ", expected u64");
    return 0;
  }
  fail(key, type_error(*v, "u64"));
  return 0;
}

std::uint32_t Call::u32(std::string_view key) {
  const Json* v = value(key, false);
  if (!v) return 0;
  // Signed and unsigned storage are each compared in their own type, so nothing wraps before the
  // range check. 4294967295 passes; 4294967296 fails both tests and is reported as an invalid
  // value.
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= 0 &&
      v->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer()) {
    fail(key, "invalid value: " + zq::json_unexpected(*v) + ", expected u32");
    return 0;
  }
  fail(key, type_error(*v, "u32"));
  return 0;
}

std::int64_t Call::i64(std::string_view key) {
  const Json* v = value(key, false);
  if (!v) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    // Without this bound 9223372036854775808 would turn negative in the cast.
    if (v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(v->get<std::uint64_t>());
    fail(key, "invalid value: " + zq::json_unexpected(*v) + ", expected i64");
    return 0;
  }
  fail(key, type_error(*v, "i64"));
  return 0;
}

double Call::f64(std::string_view key) {
  const Json* v = value(key, false);
  if (!v) return 0;
  // Whole numbers are accepted as well, so 2 reads as 2.0.
  if (!v->is_number()) {
    fail(key, type_error(*v, "f64"));
    return 0;
  }
  return v->get<double>();
}

float Call::f32(std::string_view key) {
  const Json* v = value(key, false);
  if (!v) return 0;
  if (!v->is_number()) {
    fail(key, type_error(*v, "f32"));
    return 0;
  }
  return static_cast<float>(v->get<double>());
}

bool Call::boolean(std::string_view key) {
  const Json* v = value(key, false);
  if (!v) return false;
  if (!v->is_boolean()) {
    fail(key, type_error(*v, "a boolean"));
    return false;
  }
  return v->get<bool>();
}

Align Call::align(std::string_view key) {
  const Json* v = value(key, false);
  if (!v) return Align::Left;
  auto r = zq::read_align(*v);
  // The reader's own message becomes the reason. Left is only a placeholder, since `run` answers
  // the rejection whatever the handler returns.
  if (!r) {
    fail(key, r.error());
    return Align::Left;
  }
  return *r;
}

HeadingAlign Call::heading_align(std::string_view key) {
  const Json* v = value(key, false);
  if (!v) return HeadingAlign::Left;
  auto r = zq::read_heading_align(*v);
  if (!r) {
    fail(key, r.error());
    return HeadingAlign::Left;
  }
  return *r;
}

CommandTable::CommandTable(App& app) : app_(app) {}

namespace {

// Being noreturn, it lets `add` use `listed` after the null check without another branch.
[[noreturn]] void registration_mistake(std::string_view name, std::string_view what) {
  std::cerr << "zarni: command `" << name << "` " << what << std::endl;
  std::abort();
}

}  // namespace

void CommandTable::add(std::string_view name, Handler handler) {
  const CommandName* listed = nullptr;
  for (const auto& c : COMMAND_LIST)
    if (c.name == name) listed = &c;
  if (!listed) registration_mistake(name, "is registered but missing from COMMAND_LIST (app/commands.h)");
  // The index is in range only because the name was found in the list, whose longest name sizes
  // the array; the check above must stay first. Equal names have equal lengths, so searching this
  // one bucket finds any duplicate.
  auto& bucket = by_length_[name.size()];
  for (const auto& e : bucket)
    if (e.name == name) registration_mistake(name, "is registered twice");
  // Stores the list's view of the name, which is constant data, so the caller's string need not
  // outlive this call.
  bucket.push_back({listed->name, listed->async, std::move(handler)});
}

bool CommandTable::registered(std::string_view name) const {
  // Guards the array index, as the name here can have any length.
  if (name.size() < MIN_COMMAND_NAME || name.size() > MAX_COMMAND_NAME) return false;
  for (const auto& e : by_length_[name.size()])
    if (e.name == name) return true;
  return false;
}

// `call` holds only references and views into `inv`, so `inv` must stay alive and unmoved until
// the handler returns. Exactly one branch below responds.
void CommandTable::run(const Entry& e, Invocation& inv) {
  Call call(app_, inv.name, inv.payload, inv.bytes_payload, inv.window);
  // The handler runs to its end even when an argument was bad, so it must test `bad()` before it
  // changes anything.
  Answer answer = e.handler(call);
  // Checked before the answer, so the empty Json a handler returns after a bad argument is never
  // sent as a success.
  if (call.bad()) {
    inv.respond(false, zq::quote(call.rejection()));
    return;
  }
  if (answer && answer->is_binary()) {
    const auto& bytes = answer->get_binary();
    if (inv.respond_bytes) {
      inv.respond_bytes(std::string(bytes.begin(), bytes.end()));
    } else {
      // The bytes 0x01 0xFF are sent as [1,255].
      Json values = Json::array();
      for (auto b : bytes) values.push_back(b);
      inv.respond(true, zq::compact(values));
    }
  } else if (answer) {
    inv.respond(true, zq::compact(*answer));
  } else {
    inv.respond(false, zq::compact(zq::error_answer(answer.error())));
  }
}

// True means that the command was taken, not that it succeeded; an async one may not have answered
// yet.
bool CommandTable::invoke_handler(Invocation inv) {
  const size_t n = inv.name.size();
  if (n < MIN_COMMAND_NAME || n > MAX_COMMAND_NAME) return false;
  for (const auto& e : by_length_[n]) {
    if (e.name != inv.name) continue;
    if (!e.async) {
      // Runs on the caller's thread, so the response has been given before this returns.
      run(e, inv);
    } else {
      const Entry* entry = &e;  // entries never move once the program has started
      // The invocation moves into the task, which keeps the views in `Call` valid after this
      // function returns. `inv` must not be read here afterwards. The task also uses this table,
      // which therefore has to outlive it.
      app_.runtime.spawn([this, entry, inv = std::move(inv)]() mutable { run(*entry, inv); });
    }
    return true;
  }
  return false;
}

void reject_unknown(Invocation& inv) { inv.respond(false, zq::quote("Command " + inv.name + " not found")); }

}  // namespace zarni
