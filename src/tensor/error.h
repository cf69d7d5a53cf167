// The tensor library's error: a text that says what went wrong.
#pragma once

#include <stdexcept>
#include <string>

namespace talmoro::tensor {

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

// Thrown by back-end operations; the network's entry points turn it into an Error.
class Failure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace talmoro::tensor
