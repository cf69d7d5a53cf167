/*
 * Checks a regular expression by compiling it with Oniguruma for UTF-8 and then freeing it. A
 * failed compile becomes Oniguruma's own error text.
 */
#include "tokenizer/pattern.h"

#include <memory>
#include <mutex>

#include <oniguruma.h>

namespace talmoro::tokenizer {
namespace {

void initialise_oniguruma() {
  static std::once_flag once;
  // Initialisation runs once per process even when several threads check patterns at the same
  // time.
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

struct RegexDeleter {
  void operator()(OnigRegex regex) const { onig_free(regex); }
};

} // namespace

std::expected<void, std::string> check_pattern(std::string_view pattern) {
  initialise_oniguruma();
  OnigRegex raw = nullptr;
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&raw, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_DEFAULT, &info);
  // Owned at once, so the compiled regex is freed on every return.
  std::unique_ptr<OnigRegexType, RegexDeleter> regex(raw);
  if (rc == ONIG_NORMAL) return {};
  OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
  const int length = onig_error_code_to_str(message, rc, &info);
  // A negative length from the message call gives an empty string.
  return std::unexpected(std::string(reinterpret_cast<const char*>(message), length > 0 ? length : 0));
}

} // namespace talmoro::tokenizer
