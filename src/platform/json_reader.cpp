/*
 * Builds a JSON document from nlohmann's SAX events within limits: nesting depth, values per
 * top-level member, and optionally no repeated keys. open_ holds the open containers and keys_
 * holds the current key of each. A container member of the top-level object is built in member_
 * and passed to member() when it closes; a scalar member is passed at once. A member that
 * keep_member rejects is skipped through skip_next_ and skip_open_.
 */
#include "platform/json_reader.h"

#include <utility>

namespace talmoro::platform {

JsonReader::JsonReader(std::size_t max_depth, RepeatedKeys repeated_keys, std::size_t max_member_values)
    : max_depth_(max_depth), repeated_keys_(repeated_keys), max_member_values_(max_member_values) {}

bool JsonReader::read(std::string_view text) { return json::sax_parse(text, this); }

bool JsonReader::null() { return value(json()); }
bool JsonReader::boolean(bool v) { return value(json(v)); }
bool JsonReader::number_integer(number_integer_t v) { return value(json(v)); }
bool JsonReader::number_unsigned(number_unsigned_t v) { return value(json(v)); }
bool JsonReader::number_float(number_float_t v, const string_t&) { return value(json(v)); }
bool JsonReader::string(string_t& v) { return value(json(std::move(v))); }
// Only the binary formats produce these; JSON text never does.
bool JsonReader::binary(binary_t&) { return halt(Stop::Syntax); }

bool JsonReader::key(string_t& k) {
  if (skip_open_ > 0) return true;
  if (open_.size() == 1) {
    // Top-level keys are checked against every earlier top-level key, including the keys of
    // skipped members.
    if (repeated_keys_ == RepeatedKeys::Refuse && !top_keys_.insert(k).second) {
      repeated_key_ = std::move(k);
      repeated_depth_ = 1;
      return halt(Stop::RepeatedKey);
    }
    skip_next_ = !keep_member(k);
  }
  keys_.back() = std::move(k);
  return true;
}

bool JsonReader::start_object(std::size_t) { return open(json::object()); }
bool JsonReader::end_object() { return close(); }
bool JsonReader::start_array(std::size_t) { return open(json::array()); }
bool JsonReader::end_array() { return close(); }

bool JsonReader::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
  syntax_error_ = e.what();
  return halt(Stop::Syntax);
}

bool JsonReader::keep_member(const std::string&) { return true; }

bool JsonReader::member(std::string&& k, json&& v) {
  document_.get_ref<json::object_t&>().insert_or_assign(std::move(k), std::move(v));
  return true;
}

bool JsonReader::next_value_at(std::initializer_list<std::string_view> path) const {
  // True while the next value will land at exactly this key path: {"a","b"} matches a value for
  // key b inside the object that is the root's member a.
  if (skip_next_ || skip_open_ > 0 || path.size() != open_.size()) return false;
  std::size_t level = 0;
  for (std::string_view k : path) {
    if (!open_[level]->is_object() || keys_[level] != k) return false;
    ++level;
  }
  return true;
}

bool JsonReader::value(json&& v) {
  if (skip_open_ > 0) return true;
  if (skip_next_) {
    skip_next_ = false;
    return true;
  }
  place(std::move(v));
  // place can halt while returning a pointer or null, so the stop reason decides.
  return stop_ == Stop::None;
}

bool JsonReader::open(json&& container) {
  // A skipped container is counted so that its matching end, and everything inside it, is ignored.
  if (skip_open_ > 0 || skip_next_) {
    skip_next_ = false;
    ++skip_open_;
    return true;
  }
  // With max_depth 2, a root object and one nested container are allowed; a third level stops the
  // read.
  if (open_.size() >= max_depth_) return halt(Stop::TooDeep);
  json* at = place(std::move(container));
  if (!at) return false;
  open_.push_back(at);
  keys_.emplace_back();
  return true;
}

bool JsonReader::close() {
  if (skip_open_ > 0) {
    --skip_open_;
    return true;
  }
  open_.pop_back();
  keys_.pop_back();
  // A top-level member is complete.
  if (open_.size() == 1 && open_[0]->is_object() && !member(std::move(keys_.back()), std::move(member_)))
    return halt(Stop::Refused);
  return true;
}

JsonReader::json* JsonReader::place(json&& v) {
  if (open_.empty()) {
    document_ = std::move(v);
    return &document_;
  }
  if (open_.size() == 1) member_values_ = 0;
  // Every value of a member counts, containers included. With a limit of 3, {"a":[1,2,3]} counts
  // the array as 1 and its elements as 2, 3 and 4, and the fourth count stops the read.
  if (++member_values_ > max_member_values_) {
    halt(Stop::TooLarge);
    return nullptr;
  }
  json& parent = *open_.back();
  if (parent.is_array()) {
    auto& elements = parent.get_ref<json::array_t&>();
    elements.push_back(std::move(v));
    return &elements.back();
  }
  if (open_.size() == 1) {
    // A member of the top-level object: a container is built aside until it ends.
    if (v.is_structured()) {
      member_ = std::move(v);
      return &member_;
    }
    // A scalar member opens no container, so null is returned and value() reads stop_.
    if (!member(std::move(keys_.back()), std::move(v))) halt(Stop::Refused);
    return nullptr;
  }
  auto [at, added] = parent.get_ref<json::object_t&>().try_emplace(keys_.back());
  // Unless repeated keys are refused, a repeated nested key keeps its later value.
  if (!added && repeated_keys_ == RepeatedKeys::Refuse) {
    repeated_key_ = keys_.back();
    repeated_depth_ = open_.size();
    halt(Stop::RepeatedKey);
    return nullptr;
  }
  at->second = std::move(v);
  return &at->second;
}

bool JsonReader::halt(Stop why) {
  // Only the first reason is kept. Returning false ends the SAX parse.
  if (stop_ == Stop::None) stop_ = why;
  return false;
}

} // namespace talmoro::platform
