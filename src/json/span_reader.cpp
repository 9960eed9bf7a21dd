#include "json/span_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_set>

#include "json/cursor.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel {
namespace {

// Objects up to this many members are checked for a repeated key by a linear scan; larger
// ones keep a hash set so that a huge object stays linear to read (as the strict reader does).
constexpr std::size_t kLinearKeyCheck = 16;

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

JsonKind kind_of(int c) {
  switch (c) {
    case '{': return JsonKind::Object;
    case '[': return JsonKind::Array;
    case '"': return JsonKind::String;
    case 't':
    case 'f': return JsonKind::Boolean;
    case 'n': return JsonKind::Null;
    default: return JsonKind::Number;
  }
}

// The keys of the objects being read, one run per open object. Storage is kept between
// objects, so reading many small objects allocates nothing once it has warmed up.
class KeyCheck {
 public:
  void open() {
    frames_.push_back(Frame{keys_.size(), owned_top_});
  }
  void close() {
    keys_.resize(frames_.back().key_base);
    owned_top_ = frames_.back().owned_base;
    frames_.pop_back();
  }
  // False when the innermost open object already has the key. `in_text`: the view points into
  // the text being read (else into scratch space that the next read overwrites).
  bool add(std::string_view key, bool in_text) {
    const Frame& f = frames_.back();
    const std::size_t count = keys_.size() - f.key_base;
    if (count >= kLinearKeyCheck) {
      auto& set = *sets_[frames_.size() - 1];
      if (set.count(key) != 0) return false;
      set.insert(keep(key, in_text));
      return true;
    }
    for (std::size_t i = f.key_base; i < keys_.size(); ++i) {
      if (same(keys_[i], key)) return false;
    }
    keys_.push_back(keep(key, in_text));
    if (count + 1 == kLinearKeyCheck) {
      if (sets_.size() < frames_.size()) sets_.resize(frames_.size());
      auto& set = sets_[frames_.size() - 1];
      if (!set) set = std::make_unique<std::unordered_set<std::string_view>>();
      set->clear();
      set->insert(keys_.begin() + static_cast<std::ptrdiff_t>(f.key_base), keys_.end());
    }
    return true;
  }

 private:
  struct Frame {
    std::size_t key_base;
    std::size_t owned_base;
  };

  // Keys are mostly a few bytes long: compared here rather than through a library call.
  static bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  std::string_view keep(std::string_view key, bool in_text) {
    if (in_text) return key;
    if (owned_top_ == owned_.size()) owned_.emplace_back();
    std::string& slot = owned_[owned_top_++];
    slot.assign(key);
    return slot;
  }

  std::vector<Frame> frames_;
  std::vector<std::string_view> keys_;
  std::deque<std::string> owned_;  // decoded keys that had escapes; a deque keeps them in place
  std::size_t owned_top_ = 0;
  std::vector<std::unique_ptr<std::unordered_set<std::string_view>>> sets_;  // one per depth
};

class Walker {
 public:
  explicit Walker(JsonCursor& cursor) : c_(cursor) {}

  // Reads one whole value at the cursor. When `row` is given and the value is an object, its
  // member "t" is taken when it is an integer in the signed 64-bit range.
  bool value(JsonElementSpan* row) {
    const std::size_t base = open_.size();
    bool take_t = false;
    for (;;) {
      const int ch = c_.peek();
      bool first = false;
      if (ch == '{') {
        if (!c_.begin_object()) return false;
        open_.push_back(true);
        keys_.open();
        first = true;
      } else if (ch == '[') {
        if (!c_.begin_array()) return false;
        open_.push_back(false);
        first = true;
      } else if (!scalar(ch, take_t ? row : nullptr)) {
        return false;
      }
      take_t = false;
      for (;;) {
        if (open_.size() == base) return true;
        bool more = false;
        if (open_.back()) {
          bool is_t = false;
          if (!member_key(first, more, &is_t, nullptr)) return false;
          take_t = more && row != nullptr && open_.size() == base + 1 && is_t;
        } else if (!c_.next_element(first, more)) {
          return false;
        }
        if (more) break;
        if (open_.back()) keys_.close();
        open_.pop_back();
        first = false;
      }
    }
  }

  // The members of an object whose '{' has been read: next key (refusing a repeated one) and
  // its colon.
  // `is_t`: whether the key is "t"; `key_out`, when given, receives the key. (The key itself
  // is not handed out as a view: copying one through memory stalls the loop.)
  bool member_key(bool first, bool& more, bool* is_t, std::string* key_out) {
    std::string_view key;
    bool has_more = false;
    if (!c_.next_key(first, has_more, key, scratch_)) return false;
    more = has_more;
    if (!has_more) return true;
    if (is_t != nullptr) *is_t = key.size() == 1 && key[0] == 't';
    if (key_out != nullptr) key_out->assign(key.data(), key.size());
    const std::string_view text = c_.text();
    const bool in_text = key.data() >= text.data() && key.data() <= text.data() + text.size();
    if (!keys_.add(key, in_text)) {
      return c_.fail(JsonErrorKind::Syntax, "duplicate key `" + std::string(key) + "`");
    }
    return c_.expect_colon();
  }

  void open_object() { keys_.open(); }
  void close_object() { keys_.close(); }

  // The elements of an array at '[', each with its span and time; with a runner, a long array
  // is read in parts side by side.
  bool elements(std::vector<JsonElementSpan>& out, std::size_t parts, const JsonPartRunner* run,
                std::size_t min_part_bytes, const std::vector<JsonArrayPart>& ahead) {
    if (!c_.begin_array()) return false;
    if (run != nullptr && (parts > 1 || !ahead.empty())) {
      const std::vector<Segment> segments = plan_parts(parts, min_part_bytes, ahead);
      if (segments.size() > 1 && read_parts(out, segments, *run)) return true;
      out.clear();  // read again in one pass, for the one answer (and fault) there is
    }
    return element_run(out, kNoLimit);
  }

  bool run_to(std::vector<JsonElementSpan>& out, std::size_t limit) { return element_run(out, limit); }

  // Reads elements from the cursor, which stands before an element or the array's ']': up to
  // and with the ']' when `limit` is kNoLimit, else exactly up to the separator at `limit`.
  bool element_run(std::vector<JsonElementSpan>& out, std::size_t limit) {
    for (bool first = true;; first = false) {
      if (!first && limit != kNoLimit) {
        c_.peek();
        if (c_.offset() == limit) return true;
        if (c_.offset() > limit) return c_.fail(JsonErrorKind::Syntax, "an element ran over its part's end");
      }
      bool more = false;
      if (!c_.next_element(first, more)) return false;
      if (!more) {
        if (limit == kNoLimit) return true;
        return c_.fail(JsonErrorKind::Syntax, "the array ended inside a part");
      }
      c_.peek();
      JsonElementSpan e;
      const std::size_t start = c_.offset();
      if (!value(&e)) return false;
      e.text = JsonSpan{start, c_.offset() - start};
      out.push_back(e);
    }
  }

  static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

 private:
  // One stretch of the array: read here, or already read ahead.
  struct Segment {
    std::size_t begin = 0;
    std::size_t limit = kNoLimit;
    const JsonArrayPart* ahead = nullptr;
  };

  // Cuts near each even share of the text after `begin`, `parts` shares at most, each at least
  // `min_part_bytes` long.
  static std::vector<std::size_t> element_cuts(std::string_view text, std::size_t begin, std::size_t parts,
                                               std::size_t min_part_bytes) {
    std::vector<std::size_t> cuts;
    if (parts < 2 || begin >= text.size()) return cuts;
    const std::size_t length = text.size() - begin;
    min_part_bytes = std::max<std::size_t>(min_part_bytes, 1);
    if (length / parts < min_part_bytes) parts = length / min_part_bytes;
    for (std::size_t k = 1; k < parts; ++k) {
      std::size_t from = begin + length / parts * k;
      if (!cuts.empty() && from <= cuts.back()) from = cuts.back() + 1;
      const std::size_t at = next_element_cut(text, from);
      if (at == std::string_view::npos) break;
      cuts.push_back(at);
    }
    return cuts;
  }

  // The stretches of the array from the cursor (after its '['): the parts read ahead where they
  // lie inside it at its depth and meet end to end, and the rest cut in shares.
  std::vector<Segment> plan_parts(std::size_t parts, std::size_t min_part_bytes,
                                  const std::vector<JsonArrayPart>& ahead) const {
    const std::size_t start = c_.offset();
    std::vector<Segment> segments;
    bool usable = !ahead.empty() && ahead.front().begin > start;
    for (std::size_t k = 0; usable && k < ahead.size(); ++k) {
      usable = ahead[k].ok && ahead[k].depth == c_.depth() && ahead[k].limit < c_.text().size() &&
               (k == 0 || ahead[k - 1].limit + 1 == ahead[k].begin);
    }
    std::size_t rest = start;
    if (usable) {
      segments.push_back(Segment{start, ahead.front().begin - 1, nullptr});
      for (const JsonArrayPart& part : ahead) segments.push_back(Segment{part.begin, part.limit, &part});
      rest = ahead.back().limit + 1;
    }
    const std::vector<std::size_t> cuts = element_cuts(c_.text(), rest, parts, min_part_bytes);
    segments.push_back(Segment{rest, kNoLimit, nullptr});
    for (std::size_t cut : cuts) {
      segments.back().limit = cut - 1;  // the comma before the next part
      segments.push_back(Segment{cut, kNoLimit, nullptr});
    }
    return segments;
  }

  // Reads the segments not read ahead at once, each on its own cursor; on success the elements
  // of all of them are in `out` and the cursor stands after the array.
  bool read_parts(std::vector<JsonElementSpan>& out, const std::vector<Segment>& segments, const JsonPartRunner& run) {
    struct Part {
      std::size_t end = 0;
      std::size_t end_depth = 0;
      JsonArrayPart read;
    };
    const std::string_view text = c_.text();
    const std::size_t depth = c_.depth();
    std::vector<Part> parts(segments.size());
    std::vector<std::function<void()>> jobs;
    for (std::size_t k = 0; k < segments.size(); ++k) {
      if (segments[k].ahead != nullptr) continue;
      Part& part = parts[k];
      part.read.begin = segments[k].begin;
      part.read.limit = segments[k].limit;
      part.read.depth = depth;
      jobs.emplace_back([&part, text]() {
        JsonCursor cursor(text);
        cursor.seek(part.read.begin, part.read.depth);
        Walker walker(cursor);
        part.read.ok = walker.element_run(part.read.elements, part.read.limit);
        part.end = cursor.offset();
        part.end_depth = cursor.depth();
      });
    }
    run(jobs);
    std::size_t count = 0;
    for (std::size_t k = 0; k < segments.size(); ++k) {
      const JsonArrayPart& read = segments[k].ahead != nullptr ? *segments[k].ahead : parts[k].read;
      if (!read.ok) return false;
      count += read.elements.size();
    }
    out.reserve(count);
    for (std::size_t k = 0; k < segments.size(); ++k) {
      const JsonArrayPart& read = segments[k].ahead != nullptr ? *segments[k].ahead : parts[k].read;
      out.insert(out.end(), read.elements.begin(), read.elements.end());
    }
    c_.seek(parts.back().end, parts.back().end_depth);
    return true;
  }
  bool scalar(int ch, JsonElementSpan* row) {
    switch (ch) {
      case '"': {
        std::string_view v;
        return c_.read_string(v, scratch_);
      }
      case 'n': return c_.read_literal("null");
      case 't': return c_.read_literal("true");
      case 'f': return c_.read_literal("false");
      case -1: return c_.fail_at_peek(JsonErrorKind::Syntax, "EOF while parsing a value");
      default: break;
    }
    if (ch != '-' && (ch < '0' || ch > '9')) return c_.fail_at_peek(JsonErrorKind::Syntax, "expected value");
    if (row == nullptr) return c_.check_number();
    JsonNumber n;
    if (!c_.read_number(n)) return false;
    if (n.kind == JsonNumber::Kind::Unsigned && n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
      row->t = static_cast<std::int64_t>(n.u);
      row->has_t = true;
    } else if (n.kind == JsonNumber::Kind::Signed) {
      row->t = n.i;
      row->has_t = true;
    }
    return true;
  }

  JsonCursor& c_;
  std::string scratch_;
  // Per container open in value(): whether it is an object. The cursor refuses nesting past
  // kJsonMaxDepth, so the stack never holds more.
  struct OpenStack {
    std::size_t size() const { return n; }
    bool back() const { return is_object[n - 1]; }
    void push_back(bool object) { is_object[n++] = object; }
    void pop_back() { --n; }
    std::array<bool, kJsonMaxDepth + 1> is_object{};
    std::size_t n = 0;
  } open_;
  KeyCheck keys_;
};

}  // namespace

std::size_t next_element_cut(std::string_view text, std::size_t from) {
  static constexpr std::string_view kMark = ",{\"t\":";
  const std::size_t at = text.find(kMark, from);
  return at == std::string_view::npos ? at : at + 1;
}

void read_json_array_part(std::string_view text, JsonArrayPart& part) {
  part.elements.clear();
  part.ok = false;
  if (part.begin > part.limit || part.limit >= text.size()) return;
  JsonCursor cursor(text.substr(0, part.limit + 1));
  cursor.seek(part.begin, part.depth);
  part.ok = Walker(cursor).run_to(part.elements, part.limit);
}

const JsonMemberSpan* JsonSpans::member(std::string_view key) const {
  for (const auto& m : members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

namespace {

Expected<JsonSpans, JsonError> read_spans(std::string_view text, std::string_view array_key, std::size_t parts,
                                          const JsonPartRunner* run, std::size_t min_part_bytes,
                                          const std::vector<JsonArrayPart>& ahead) {
  JsonCursor c(text);
  Walker w(c);
  JsonSpans out;
  const int ch = c.peek();
  out.kind = kind_of(ch);
  if (ch != '{') {
    if (!w.value(nullptr) || !c.finish()) return unexpected(c.take_error());
    return out;
  }
  if (!c.begin_object()) return unexpected(c.take_error());
  w.open_object();
  for (bool first = true;; first = false) {
    bool more = false;
    JsonMemberSpan m;
    if (!w.member_key(first, more, nullptr, &m.key)) return unexpected(c.take_error());
    if (!more) break;
    const int vc = c.peek();
    m.kind = kind_of(vc);
    const std::size_t start = c.offset();
    if (vc == '[' && m.key == array_key) {
      if (!w.elements(out.elements, parts, run, min_part_bytes, ahead)) return unexpected(c.take_error());
      out.element_member = out.members.size();
    } else if (!w.value(nullptr)) {
      return unexpected(c.take_error());
    }
    m.value = JsonSpan{start, c.offset() - start};
    out.members.push_back(std::move(m));
  }
  w.close_object();
  if (!c.finish()) return unexpected(c.take_error());
  return out;
}

}  // namespace

Expected<JsonSpans, JsonError> read_json_spans(std::string_view text, std::string_view array_key) {
  return read_spans(text, array_key, 1, nullptr, kJsonMinPartBytes, {});
}

Expected<JsonSpans, JsonError> read_json_spans(std::string_view text, std::string_view array_key, std::size_t parts,
                                               const JsonPartRunner& run, std::size_t min_part_bytes,
                                               const std::vector<JsonArrayPart>& ahead) {
  return read_spans(text, array_key, parts, &run, min_part_bytes, ahead);
}

std::optional<std::string> json_string_value(std::string_view written) {
  JsonCursor c(written);
  if (c.peek() != '"') return std::nullopt;
  std::string out;
  if (!c.read_string(out) || !c.finish()) return std::nullopt;
  return out;
}

bool json_string_equals(std::string_view written, std::string_view value) {
  if (written.size() >= 2 && written.front() == '"' && written.back() == '"' &&
      written.find('\\') == std::string_view::npos) {
    return written.substr(1, written.size() - 2) == value;
  }
  auto decoded = json_string_value(written);
  return decoded && *decoded == value;
}

namespace {

// Whether the bytes hold a space, tab, line feed or carriage return anywhere (strings included).
bool has_white_space(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    if (_mm_movemask_epi8(hit) != 0) return true;
  }
#endif
  for (; i < n; ++i) {
    if (is_ws(p[i])) return true;
  }
  return false;
}

}  // namespace

std::string compact_json(std::string json_text) {
  if (!has_white_space(json_text)) return json_text;
  std::string out;
  out.reserve(json_text.size());
  append_compact_json(out, json_text);
  return out;
}

void append_compact_json(std::string& out, std::string_view s) {
  if (!has_white_space(s)) {
    out.append(s);
    return;
  }
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    const char ch = p[i];
    if (ch == '"') {
      const std::size_t inner = i + 1;
      i = inner;
      for (;;) {
        const void* q = i < n ? std::memchr(p + i, '"', n - i) : nullptr;
        if (q == nullptr) {  // not a well-formed text: the rest as it stands
          out.append(p + run, n - run);
          return;
        }
        const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(q) - p);
        std::size_t k = quote;
        while (k > inner && p[k - 1] == '\\') --k;
        i = quote + 1;
        if (((quote - k) & 1) == 0) break;  // not escaped: the string ends here
      }
      continue;
    }
    if (is_ws(ch)) {
      out.append(p + run, i - run);
      while (i < n && is_ws(p[i])) ++i;
      run = i;
      continue;
    }
    ++i;
  }
  out.append(p + run, n - run);
}

}  // namespace qel
