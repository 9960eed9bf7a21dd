#pragma once
// Ordered, multi-valued HTTP header list. Names compare case-insensitively (ASCII); the order
// of arrival and the spelling of each name are kept.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::http {

struct Header {
  std::string name;
  std::string value;
};

// ASCII case-insensitive comparison of header names.
bool header_name_equals(std::string_view a, std::string_view b);

class Headers {
 public:
  using const_iterator = std::vector<Header>::const_iterator;

  // Appends one more value; earlier values of the same name stay.
  void add(std::string name, std::string value);
  // Replaces every value of `name` by one value, at the place of the first (or at the end).
  void set(std::string_view name, std::string value);
  // Removes every value of `name`; returns how many went.
  std::size_t remove(std::string_view name);

  // First value of `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Header> items_;
};

}  // namespace qel::http
