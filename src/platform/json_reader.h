// Reads JSON text into a document in one pass, in time linear in the text, with a
// bound on the nesting. Every reader of files that come from outside (the weights'
// header, "config.json", "tokenizer.json", the settings) builds on it.
//
// The JSON library's own parse with a callback would serve for the depth limit, but
// it looks through a container's entries again each time one of them ends, which
// makes a file of many entries take time quadratic in their number; and printing or
// copying a value nested tens of thousands deep would overflow the stack, which is
// why the nesting is bounded as the document is built.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talmoro::platform {

class JsonReader : public nlohmann::json_sax<nlohmann::json> {
public:
  using json = nlohmann::json;

  // What a key that an object already holds does: replace the earlier value, or
  // stop the reading (a file whose reading depends on which of the two counts).
  enum class RepeatedKeys { LastWins, Refuse };
  // Why the reading stopped.
  enum class Stop { None, Syntax, TooDeep, TooLarge, RepeatedKey, Refused };

  // `max_depth`: the containers that may be open at once. `max_member_values`: the
  // values that one member of the top-level object, or one element of a top-level
  // list, may hold, itself and all it nests included.
  JsonReader(std::size_t max_depth, RepeatedKeys repeated_keys,
             std::size_t max_member_values = std::numeric_limits<std::size_t>::max());

  // Reads `text`: one JSON value followed by whitespace only. False when the reading
  // stopped; stop() says why.
  bool read(std::string_view text);

  Stop stop() const { return stop_; }
  // The JSON library's message, after a syntax error.
  const std::string& syntax_error() const { return syntax_error_; }
  // After a repeated key: the key, and the depth of the object holding it (1 for the
  // top-level object).
  const std::string& repeated_key() const { return repeated_key_; }
  std::size_t repeated_depth() const { return repeated_depth_; }
  // The value read; the members of the top-level object are in it unless member()
  // took them.
  json& document() { return document_; }

  bool null() override;
  bool boolean(bool value) override;
  bool number_integer(number_integer_t value) override;
  bool number_unsigned(number_unsigned_t value) override;
  bool number_float(number_float_t value, const string_t& text) override;
  bool string(string_t& value) override;
  bool binary(binary_t& value) override;
  bool key(string_t& key) override;
  bool start_object(std::size_t elements) override;
  bool end_object() override;
  bool start_array(std::size_t elements) override;
  bool end_array() override;
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& error) override;

protected:
  // Whether the value of this member of the top-level object is read at all: one
  // that is not is skipped, however deeply it nests.
  virtual bool keep_member(const std::string& key);
  // A member of the top-level object, read whole. Kept in the document unless a
  // reader takes it; false stops the reading (Stop::Refused).
  virtual bool member(std::string&& key, json&& value);

  // The containers open now.
  std::size_t depth() const { return open_.size(); }
  // True when the next value is the member at `path`, a key in each object open
  // from the top level down.
  bool next_value_at(std::initializer_list<std::string_view> path) const;

private:
  bool value(json&& value);
  bool open(json&& container);
  bool close();
  // Puts a new value where the document is at; its place, or null when it was
  // handed to member() or refused.
  json* place(json&& value);
  bool halt(Stop why);

  std::size_t max_depth_;
  RepeatedKeys repeated_keys_;
  std::size_t max_member_values_;
  std::size_t member_values_ = 0; // in the top-level member being read
  json document_;
  json member_;                                 // the top-level member being built
  std::vector<json*> open_;                     // the open containers, outermost first
  std::vector<std::string> keys_;               // the current key of each open container
  std::set<std::string, std::less<>> top_keys_; // to find a repeated top-level key
  bool skip_next_ = false;                      // the next value is a skipped member's
  std::size_t skip_open_ = 0;                   // containers open inside a skipped value
  Stop stop_ = Stop::None;
  std::string syntax_error_;
  std::string repeated_key_;
  std::size_t repeated_depth_ = 0;
};

} // namespace talmoro::platform
