/*
 * Keeps headers in a vector in arrival order; every lookup walks it with an ASCII-only case fold,
 * so "Content-Type" matches "content-type" but non-ASCII bytes compare exactly.
 */
#include "server/http/headers.h"

#include <algorithm>

namespace qel::http {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void Headers::add(std::string name, std::string value) {
  items_.push_back(Header{std::move(name), std::move(value)});
}

void Headers::set(std::string_view name, std::string value) {
  auto first = std::find_if(items_.begin(), items_.end(),
                            [&](const Header& h) { return header_name_equals(h.name, name); });
  if (first == items_.end()) {
    items_.push_back(Header{std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  // The first match's index is kept because erase_if shifts elements; the counter follows each
  // element's original position, so [A=1, b=2, a=3] set "a" to 9 becomes [A=9, b=2].
  auto keep = static_cast<std::size_t>(first - items_.begin());
  std::size_t i = 0;
  std::erase_if(items_, [&](const Header& h) {
    bool drop = i != keep && header_name_equals(h.name, name);
    ++i;
    return drop;
  });
}

std::size_t Headers::remove(std::string_view name) {
  // erase_if returns how many went, zero when the name is absent.
  return std::erase_if(items_, [&](const Header& h) { return header_name_equals(h.name, name); });
}

// The view points into the stored string, so a later change to the list may invalidate it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : items_) {
    if (header_name_equals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : items_) {
    if (header_name_equals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

}  // namespace qel::http
