// The parsed-value side of the reader: no positions, no nesting limit, and
// object keys in the ascending order that nlohmann::json keeps them in.

#include <vector>

#include "core/json_messages.h"
#include "core/json_source.h"

namespace velmor::core::json::detail {
namespace {

// Walks an already parsed tree: cur_ is the node the next read applies to, and frames_ holds one
// entry per open object or array. Stepping to a key or element points cur_ at the child, and
// ending the container points it back at the container. The tree is borrowed, so it must outlive
// this object and stay unmodified.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const nlohmann::json& root) : cur_(&root) {}

  Result<Type> peek() override {
    using T = nlohmann::json::value_t;
    switch (cur_->type()) {
      case T::boolean: return Type::Bool;
      case T::number_integer:
      case T::number_unsigned:
      case T::number_float: return Type::Number;
      case T::string: return Type::String;
      case T::array: return Type::Array;
      case T::object: return Type::Object;
      // Besides null, this catches the library's binary and discarded kinds.
      default: return Type::Null;
    }
  }

  Error invalid_type(std::string_view expected) override {
    return fail("invalid type: " + describe_value(*cur_) + ", expected " + std::string(expected));
  }

  Error fail(std::string message) override { return Error(std::move(message), ErrorKind::Parse); }
  void skip_whitespace() override {}
  bool is_text() const override { return false; }

  Status read_null() override { return {}; }
  // get<>() throws the library's type_error on a mismatch, so peek() has to be consulted before a
  // typed read.
  Result<bool> read_bool() override { return cur_->get<bool>(); }

  // A non-negative integer lands in n.u however the library stored it, so a signed 5 and an
  // unsigned 5 give the same Number; only a negative such as -5 becomes I64.
  Result<Number> read_number() override {
    Number n;
    // is_number_integer() is also true for unsigned values, so this test comes first; otherwise a
    // value above the int64 maximum would be squeezed through int64_t.
    if (cur_->is_number_unsigned()) {
      n.u = cur_->get<std::uint64_t>();
    } else if (cur_->is_number_integer()) {
      std::int64_t i = cur_->get<std::int64_t>();
      if (i >= 0) {
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Number::I64;
        n.i = i;
      }
    } else {
      n.kind = Number::F64;
      n.f = cur_->get<double>();
    }
    return n;
  }

  Result<std::string> read_string() override { return cur_->get<std::string>(); }
  Result<nlohmann::json> read_any() override { return *cur_; }

  Status begin_object() override {
    frames_.push_back({cur_, cur_->cbegin(), 0, false});
    return {};
  }

  // The iterator advances at the start of the following call, not after a key is handed out. For
  // keys a and b, the first call yields a, the second steps to b, and the third reaches cend() and
  // returns false; it must not be called again after that.
  Result<bool> next_key(std::string& key) override {
    Frame& f = frames_.back();
    if (f.started)
      ++f.it;
    f.started = true;
    if (f.it == f.node->cend()) return false;
    key = f.it.key();
    cur_ = &f.it.value();
    return true;
  }

  Status colon() override { return {}; }
  // Nothing needs skipping, because the next step takes its position from the frame and not from
  // cur_.
  Status skip_value() override { return {}; }

  Status end_object() override {
    cur_ = frames_.back().node;
    frames_.pop_back();
    return {};
  }

  Status begin_array() override {
    frames_.push_back({cur_, {}, 0, false});
    return {};
  }

  Result<bool> next_element() override {
    Frame& f = frames_.back();
    if (f.index >= f.node->size()) return false;
    cur_ = &(*f.node)[f.index++];
    return true;
  }

  Status end_array() override {
    Frame& f = frames_.back();
    // index counts the elements handed out, so taking 2 of 3 fails here with "invalid length 3".
    // The frame stays open in that case.
    if (f.index < f.node->size())
      return fail("invalid length " + std::to_string(f.node->size()) +
                  ", expected fewer elements in array");
    cur_ = f.node;
    frames_.pop_back();
    return {};
  }

  Mark mark() const override {
    Mark m;
    m.levels = frames_.size();
    m.value = cur_;
    return m;
  }

  // Drops the frames opened since the mark. Frames that were already open keep their present
  // iterator and index, so a mark serves to reread one value, not to step back over siblings.
  void reset(const Mark& m) override {
    frames_.resize(m.levels);
    cur_ = static_cast<const nlohmann::json*>(m.value);
  }

 private:
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator it;
    std::size_t index;
    bool started;
  };

  const nlohmann::json* cur_;
  std::vector<Frame> frames_;
};

}  // namespace

// The source lives on this stack frame, so fn must not keep the reference after it returns.
Status read_json(const nlohmann::json& value, const std::function<Status(Source&)>& fn) {
  ValueSource source(value);
  return fn(source);
}

}  // namespace velmor::core::json::detail
