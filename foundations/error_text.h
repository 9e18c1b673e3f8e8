// ErrorText: an error text that can always be set. It owns a copy of the
// text when one can be made and otherwise points at a static fallback, so
// an error path that runs because memory ran out needs no heap to report.
#ifndef QUENDALITH_FOUNDATIONS_ERROR_TEXT_H_
#define QUENDALITH_FOUNDATIONS_ERROR_TEXT_H_

#include <string_view>

#include "foundations/qsl_containers.h"

namespace quendalith {

class ErrorText {
 public:
  // `text` must live as long as the process (a literal).
  void SetStatic(const char* text) noexcept {
    owned_.clear();
    has_owned_ = false;
    static_ = text;
  }
  // Copies `text`; when the copy cannot be made, holds `fallback` instead.
  // An empty text clears.
  void Set(std::string_view text, const char* fallback) noexcept {
    if (text.empty()) {
      Reset();
      return;
    }
    try {
      owned_.assign(text.data(), text.size());
      static_ = nullptr;
      has_owned_ = true;
    } catch (...) {
      SetStatic(fallback);
    }
  }
  void Reset() noexcept {
    owned_.clear();
    has_owned_ = false;
    static_ = nullptr;
  }
  // The text, or null when none is set.
  const char* get() const noexcept {
    if (static_ != nullptr) return static_;
    return has_owned_ ? owned_.c_str() : nullptr;
  }

 private:
  qsl::string owned_;
  const char* static_ = nullptr;
  bool has_owned_ = false;
};

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_ERROR_TEXT_H_
