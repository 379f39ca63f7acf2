// YAML configuration files through libyaml's event API: every document of the stream, in
// order. Scalars are typed by the YAML 1.2 core rules on their raw text and style:
//   - quoted or block scalars are text;
//   - plain scalars: the empty scalar, ~, null, Null and NULL are null (the empty text);
//     true, True, TRUE, false, False, FALSE are booleans, written in lower case; decimal
//     integers (an optional sign), 0x hex and 0o octal digits are integers, written back as
//     decimal digits; decimal numbers with a point or exponent and the .inf / .nan forms are
//     floats and keep their text as written; the rest (nan, inf, yes, ...) is text;
//   - explicit core tags (!!int, !!float, !!bool, !!null) must match their rule or the value
//     counts as invalid and yields nothing.
// Only text keys make mapping entries; an entry under a number, boolean, null, collection or
// alias key is skipped with everything below it. Aliases yield nothing: expanding them would
// let a small file grow without bound ("billion laughs"). A repeated key keeps its first
// position and takes the later value.
#include <yaml.h>

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "config/sources.h"
#include "platform/number_text.h"

namespace zolk::config::sources {
namespace {

struct Node {
  enum class Kind { Value, Nothing, Sequence, Mapping } kind = Kind::Nothing;
  std::string text;        // Value: the text to store
  bool text_key = false;   // a text scalar, usable as a mapping key
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> entries;
};

Node value(std::string text, bool text_key = false) {
  Node n;
  n.kind = Node::Kind::Value;
  n.text = std::move(text);
  n.text_key = text_key;
  return n;
}

bool is_yaml_null(std::string_view v) { return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL"; }

std::optional<bool> yaml_bool(std::string_view v) {
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

// Decimal with an optional sign; hex and octal take no sign after their prefix.
std::optional<int64_t> yaml_int(std::string_view v) {
  auto prefixed = [&](int radix) -> std::optional<int64_t> {
    std::string_view digits = v.substr(2);
    if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
    return platform::parse_i64(digits, radix);
  };
  if (v.starts_with("0x")) return prefixed(16);
  if (v.starts_with("0o")) return prefixed(8);
  return platform::parse_i64(v);
}

// The float reader's words (inf, nan, infinity) hold no digit; YAML spells them .inf, .nan.
bool is_yaml_float(std::string_view v) {
  for (std::string_view special : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
                                   ".nan", ".NaN", ".NAN"})
    if (v == special) return true;
  return v.find_first_of("0123456789") != std::string_view::npos && platform::parse_f64(v).has_value();
}

Node bool_value(bool b) { return value(b ? "true" : "false"); }

Node resolve_plain(std::string v) {
  if (is_yaml_null(v)) return value(std::string());
  if (auto b = yaml_bool(v)) return bool_value(*b);
  if (auto i = yaml_int(v)) return value(std::to_string(*i));
  if (is_yaml_float(v)) return value(std::move(v));
  return value(std::move(v), true);
}

Node resolve_scalar(const yaml_event_t& e) {
  std::string v(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
  if (e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return value(std::move(v), true);
  const char* tag = reinterpret_cast<const char*>(e.data.scalar.tag);
  if (!tag) return resolve_plain(std::move(v));
  std::string_view t(tag);
  constexpr std::string_view core = "tag:yaml.org,2002:";
  if (!t.starts_with(core)) return value(std::move(v), true);
  t.remove_prefix(core.size());
  if (t == "bool") {
    auto b = yaml_bool(v);
    return b ? bool_value(*b) : Node();
  }
  if (t == "int") {
    auto i = yaml_int(v);
    return i ? value(std::to_string(*i)) : Node();
  }
  if (t == "float") return is_yaml_float(v) ? value(std::move(v)) : Node();
  if (t == "null") return is_yaml_null(v) ? value(std::string()) : Node();
  return value(std::move(v), true);
}

// Builds the documents from the event stream; a parse error or nesting past kMaxDepth
// discards everything.
class TreeBuilder {
 public:
  bool build(std::string_view text, std::vector<Node>& docs) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return false;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    bool ok = true, done = false;
    while (ok && !done) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        ok = false;
        break;
      }
      switch (event.type) {
        case YAML_STREAM_END_EVENT: done = true; break;
        case YAML_DOCUMENT_START_EVENT: anchors_.clear(); break;  // anchors belong to one document
        case YAML_DOCUMENT_END_EVENT:
          if (root_) docs.push_back(std::move(*root_));
          root_.reset();
          break;
        case YAML_SCALAR_EVENT:
          define(event.data.scalar.anchor);
          ok = add(resolve_scalar(event));
          break;
        case YAML_ALIAS_EVENT:
          // An alias to an anchor not seen before is an error, as in the YAML spec.
          ok = anchors_.count(reinterpret_cast<const char*>(event.data.alias.anchor)) && add(Node());
          break;
        case YAML_SEQUENCE_START_EVENT:
          define(event.data.sequence_start.anchor);
          ok = open(Node::Kind::Sequence);
          break;
        case YAML_MAPPING_START_EVENT:
          define(event.data.mapping_start.anchor);
          ok = open(Node::Kind::Mapping);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: ok = close(); break;
        default: break;
      }
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    return ok;
  }

 private:
  struct Frame {
    Node node;
    bool has_key = false;      // mappings: a key waits for its value
    std::optional<std::string> key;  // that key, when it is text
    std::unordered_map<std::string, size_t> index;  // mappings: entry position by key
  };

  void define(const yaml_char_t* anchor) {
    if (anchor) anchors_.insert(reinterpret_cast<const char*>(anchor));
  }

  bool open(Node::Kind kind) {
    if (stack_.size() >= size_t(kMaxDepth)) return false;
    Frame f;
    f.node.kind = kind;
    stack_.push_back(std::move(f));
    return true;
  }

  bool close() {
    if (stack_.empty()) return false;
    Node done = std::move(stack_.back().node);
    stack_.pop_back();
    return add(std::move(done));
  }

  bool add(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return true;
    }
    Frame& f = stack_.back();
    if (f.node.kind == Node::Kind::Sequence) {
      f.node.items.push_back(std::move(n));
    } else if (!f.has_key) {
      f.has_key = true;
      f.key = n.kind == Node::Kind::Value && n.text_key ? std::optional<std::string>(std::move(n.text)) : std::nullopt;
    } else {
      f.has_key = false;
      if (f.key) put(f, std::move(*f.key), std::move(n));
    }
    return true;
  }

  static void put(Frame& f, std::string key, Node n) {
    auto [it, fresh] = f.index.try_emplace(key, f.node.entries.size());
    if (fresh) f.node.entries.emplace_back(std::move(key), std::move(n));
    else f.node.entries[it->second].second = std::move(n);
  }

  std::vector<Frame> stack_;
  std::optional<Node> root_;
  std::unordered_set<std::string> anchors_;
};

bool walk(const Node& n, const std::string& prefix, BoundedEntries& out) {
  switch (n.kind) {
    case Node::Kind::Value: return out.add(prefix, n.text);
    case Node::Kind::Nothing: return true;
    case Node::Kind::Sequence:
      for (size_t i = 0; i < n.items.size(); ++i)
        if (!walk(n.items[i], item_key(prefix, i), out)) return false;
      return true;
    case Node::Kind::Mapping:
      for (const auto& [k, v] : n.entries)
        if (!walk(v, member_key(prefix, k), out)) return false;
      return true;
  }
  return true;
}

}  // namespace

bool flatten_yaml(std::string_view text, Entries& out) {
  std::vector<Node> docs;
  if (!TreeBuilder().build(text, docs)) return false;
  BoundedEntries entries;  // one bound for all the documents of the file
  for (const Node& doc : docs)
    if (!walk(doc, std::string(), entries)) return false;
  entries.move_to(out);
  return true;
}

}  // namespace zolk::config::sources
