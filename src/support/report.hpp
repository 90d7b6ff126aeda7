// Error reports: a message with a chain of context messages, outermost first.
// Process-level failures travel as Report values; the top of the program prints
// them as "Error: ..." with a "Caused by:" list (see main.cpp).
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace support {

class Report {
 public:
  explicit Report(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps the report in an outer context message.
  Report&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The display text: the outermost message only.
  const std::string& message() const { return chain_.front(); }
  // Outermost first; the root cause last.
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Report>;

inline std::unexpected<Report> fail(std::string message) {
  return std::unexpected(Report(std::move(message)));
}

}  // namespace support
