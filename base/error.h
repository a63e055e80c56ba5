// Error values: every operation that can fail returns one next to its result.
#ifndef NOCTWAKE_BASE_ERROR_H_
#define NOCTWAKE_BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>

namespace noctwake {

// An error is absent (false) on success. It holds a text and, when made by
// wrapping, the wrapped error. Copies share the same immutable value.
class error {
 public:
  error() = default;

  explicit operator bool() const { return rep_ != nullptr; }
  // The full text; empty when there is no error.
  const std::string& text() const;
  // The wrapped cause; an absent error when there is none.
  error cause() const;

 private:
  struct rep {
    std::string text;
    std::shared_ptr<const rep> cause;
  };
  explicit error(std::shared_ptr<const rep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const rep> rep_;

  friend error newError(std::string text);
  friend error wrapError(std::string text, const error& cause);
};

// An error with the given text and no cause.
error newError(std::string text);
// An error with the given full text that keeps `cause` attached.
error wrapError(std::string text, const error& cause);
// "message%w": the message followed by the cause's text, the cause attached.
error wrapf(std::string_view message, const error& cause);

// A result next to its error, for structured bindings: auto [v, err] = f();
template <class T>
struct result {
  T value{};
  error err;
};

// The system's lower-case description of an errno value ("permission denied").
std::string errnoText(int errnum);

}  // namespace noctwake

#endif  // NOCTWAKE_BASE_ERROR_H_
