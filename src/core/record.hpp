#pragma once
// Records declared once: each record type lists its fields with their names, JSON keys and
// storage, and its JSON encoding and decoding (and, in the store, its table and row mapping) are
// derived from that one declaration.
//
// A record type R is made known by specialising RecordTraits<R> with a static Def() returning
// its RecordDef<R>. Embedded records contribute their fields in place (Embed for a base class,
// Flatten for a member); a field holding another record or a list of records is written as a
// nested object or array under its key.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/result.hpp"

namespace agent {

using Json = nlohmann::ordered_json;

// A column value: NULL, integer, real or text.
using DbValue = std::variant<std::monostate, int64_t, double, std::string>;

// How a field is stored: not at all, or in a column of this type (booleans as numeric 0/1).
enum class ColumnType { None, Text, Integer, Numeric };

enum FieldFlag : unsigned {
  kNotStored = 1,  // in memory and JSON only
  kNotNull = 2,    // column is NOT NULL
  kPrimaryKey = 4, // column is part of the primary key
  kUnique = 8,     // column has a unique key of its own
};

// Collects the first type mismatch while decoding; decoding still visits every key.
struct JsonDecodeState {
  std::string record; // the outermost record's name, for messages
  Error first;
  void TypeError(const Json& value, const std::string& path, std::string_view type);
};

template <class T> struct FieldDef {
  std::string Name; // the field's name; its column name follows from it
  std::string Key;  // JSON key; empty when the field is not part of the JSON form
  ColumnType Column = ColumnType::None;
  unsigned Flags = 0;
  std::function<void(const T&, Json&)> Encode;
  std::function<void(const Json&, T&, const std::string&, JsonDecodeState&)> Decode;
  std::function<bool(const T&)> IsZero;
  std::function<DbValue(const T&)> Get;        // stored fields only
  std::function<void(T&, const DbValue&)> Set; // stored fields only

  bool Stored() const { return Column != ColumnType::None; }
};

// A declared foreign-key constraint: Column refers to the "id" of ParentTable.
struct RelationDef {
  std::string Constraint;
  std::string Column;
  std::string ParentTable;
};

template <class T> struct RecordDef {
  std::string Name; // the record type's name; its table name follows from it
  std::vector<FieldDef<T>> Fields;
  std::vector<RelationDef> ForeignKeys;
  std::function<void(T&)> BeforeCreate; // extra defaults filled before a row is inserted
};

template <class T> struct RecordTraits; // specialised per record: static const RecordDef<T>& Def()

template <class T>
concept Record = requires {
  { RecordTraits<T>::Def() } -> std::same_as<const RecordDef<T>&>;
};

// ---------------------------------------------------------------------------------------------
// Value codecs for the field types records use.

namespace record_detail {

inline void encode(const std::string& v, Json& j) { j = v; }
inline void encode(int64_t v, Json& j) { j = v; }
inline void encode(bool v, Json& j) { j = v; }
inline void encode(double v, Json& j) { j = v; }
template <Record R> void encode(const R& r, Json& j);
template <class X> void encode(const std::optional<X>& v, Json& j);
template <class X> void encode(const std::vector<X>& v, Json& j);

void decode(const Json& v, std::string& out, const std::string& path, JsonDecodeState& st);
void decode(const Json& v, int64_t& out, const std::string& path, JsonDecodeState& st);
void decode(const Json& v, bool& out, const std::string& path, JsonDecodeState& st);
void decode(const Json& v, double& out, const std::string& path, JsonDecodeState& st);
template <Record R>
void decode(const Json& v, R& out, const std::string& path, JsonDecodeState& st);
template <class X>
void decode(const Json& v, std::optional<X>& out, const std::string& path, JsonDecodeState& st);
template <class X>
void decode(const Json& v, std::vector<X>& out, const std::string& path, JsonDecodeState& st);

template <class X> void encode(const std::optional<X>& v, Json& j) {
  if (v)
    encode(*v, j);
  else
    j = nullptr;
}
template <class X> void encode(const std::vector<X>& v, Json& j) {
  j = Json::array();
  for (const auto& item : v) {
    Json e;
    encode(item, e);
    j.push_back(std::move(e));
  }
}

template <class X>
void decode(const Json& v, std::optional<X>& out, const std::string& path, JsonDecodeState& st) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  decode(v, *out, path, st);
}
template <class X>
void decode(const Json& v, std::vector<X>& out, const std::string& path, JsonDecodeState& st) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) return st.TypeError(v, path, "array");
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    X x{};
    decode(item, x, path, st);
    out.push_back(std::move(x));
  }
}

template <class M> constexpr ColumnType columnTypeOf() {
  if constexpr (std::is_same_v<M, std::string>)
    return ColumnType::Text;
  else if constexpr (std::is_same_v<M, bool>)
    return ColumnType::Numeric;
  else if constexpr (std::is_same_v<M, int64_t>)
    return ColumnType::Integer;
  else
    return ColumnType::None;
}

template <class M> DbValue toDb(const M& v) {
  if constexpr (std::is_same_v<M, bool>)
    return int64_t{v ? 1 : 0};
  else
    return v;
}

template <class M> void fromDb(const DbValue& v, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (auto s = std::get_if<std::string>(&v))
      out = *s;
    else if (auto i = std::get_if<int64_t>(&v))
      out = std::to_string(*i);
    else
      out.clear();
  } else {
    if (auto i = std::get_if<int64_t>(&v))
      out = static_cast<M>(*i);
    else if (auto d = std::get_if<double>(&v))
      out = static_cast<M>(*d);
    else
      out = M{};
  }
}

bool keyMatches(std::string_view key, std::string_view fieldKey, bool exact);

// Re-targets a field of an embedded record at the outer record through an accessor.
template <class T, class B, class Access>
FieldDef<T> retarget(const FieldDef<B>& f, Access access) {
  FieldDef<T> g;
  g.Name = f.Name;
  g.Key = f.Key;
  g.Column = f.Column;
  g.Flags = f.Flags;
  g.Encode = [e = f.Encode, access](const T& t, Json& j) { e(access(const_cast<T&>(t)), j); };
  g.Decode = [d = f.Decode, access](const Json& v, T& t, const std::string& p,
                                    JsonDecodeState& st) { d(v, access(t), p, st); };
  g.IsZero = [z = f.IsZero, access](const T& t) { return z(access(const_cast<T&>(t))); };
  if (f.Get) g.Get = [get = f.Get, access](const T& t) { return get(access(const_cast<T&>(t))); };
  if (f.Set) g.Set = [set = f.Set, access](T& t, const DbValue& v) { set(access(t), v); };
  return g;
}

} // namespace record_detail

// ---------------------------------------------------------------------------------------------
// Declaration helpers.

// A field held by member (of T or of a base class of T). Scalars (text, 64-bit integer, bool)
// are stored unless kNotStored is given; other types never are. An empty key keeps the field
// out of the JSON form.
template <class T, class C, class M>
FieldDef<T> Field(std::string name, std::string key, M C::*member, unsigned flags = 0) {
  static_assert(std::is_base_of_v<C, T>);
  FieldDef<T> f;
  f.Name = std::move(name);
  f.Key = std::move(key);
  f.Flags = flags;
  if (!(flags & kNotStored)) f.Column = record_detail::columnTypeOf<M>();
  f.Encode = [member](const T& t, Json& j) { record_detail::encode(t.*member, j); };
  f.Decode = [member](const Json& v, T& t, const std::string& p, JsonDecodeState& st) {
    record_detail::decode(v, t.*member, p, st);
  };
  f.IsZero = [member](const T& t) {
    if constexpr (std::is_same_v<M, std::string>)
      return (t.*member).empty();
    else if constexpr (std::is_arithmetic_v<M>)
      return t.*member == M{};
    else
      return false;
  };
  if constexpr (record_detail::columnTypeOf<M>() != ColumnType::None) {
    if (f.Column != ColumnType::None) {
      f.Get = [member](const T& t) { return record_detail::toDb(t.*member); };
      f.Set = [member](T& t, const DbValue& v) { record_detail::fromDb(v, t.*member); };
    }
  }
  return f;
}

// The fields of base class B of T, in place.
template <class T, Record B> std::vector<FieldDef<T>> Embed() {
  static_assert(std::is_base_of_v<B, T>);
  std::vector<FieldDef<T>> out;
  for (const auto& f : RecordTraits<B>::Def().Fields)
    out.push_back(record_detail::retarget<T>(f, [](T& t) -> B& { return static_cast<B&>(t); }));
  return out;
}

// The fields of a member record, in place (flattened into the outer JSON object and table).
template <class T, Record B> std::vector<FieldDef<T>> Flatten(B T::*member) {
  std::vector<FieldDef<T>> out;
  for (const auto& f : RecordTraits<B>::Def().Fields)
    out.push_back(record_detail::retarget<T>(f, [member](T& t) -> B& { return t.*member; }));
  return out;
}

// Concatenates lists of fields: Fields(Embed<...>(), Field(...), ...).
template <class T> void appendFields(std::vector<FieldDef<T>>& out, FieldDef<T> f) {
  out.push_back(std::move(f));
}
template <class T> void appendFields(std::vector<FieldDef<T>>& out, std::vector<FieldDef<T>> fs) {
  for (auto& f : fs)
    out.push_back(std::move(f));
}
template <class T, class... A> std::vector<FieldDef<T>> Fields(A&&... parts) {
  std::vector<FieldDef<T>> out;
  (appendFields<T>(out, std::forward<A>(parts)), ...);
  return out;
}

// ---------------------------------------------------------------------------------------------
// JSON form.

// The JSON object of a record: its keyed fields in declaration order.
template <Record R> Json ToJson(const R& r) {
  Json obj = Json::object();
  for (const auto& f : RecordTraits<R>::Def().Fields) {
    if (f.Key.empty()) continue;
    Json v;
    f.Encode(r, v);
    obj[f.Key] = std::move(v);
  }
  return obj;
}

// A list of records as a JSON array.
template <Record R> Json ToJson(const std::vector<R>& list) {
  Json arr = Json::array();
  for (const auto& r : list)
    arr.push_back(ToJson(r));
  return arr;
}

// Fills a record from a JSON value: keys matched exactly or, failing that, ignoring letter case;
// unknown keys ignored; null leaves a scalar unchanged and resets a list or optional value; a
// value of the wrong type is an error ("json: cannot unmarshal ..."). Other keys are still
// decoded after a type error.
template <Record R> Error FromJson(const Json& v, R& out) {
  JsonDecodeState st;
  st.record = RecordTraits<R>::Def().Name;
  if (v.is_null()) return Error();
  if (!v.is_object()) {
    st.TypeError(v, "", st.record);
    return st.first;
  }
  record_detail::decode(v, out, "", st);
  return st.first;
}

// Parses JSON text into a record. Errors: the parser's text, or the first type mismatch.
template <Record R> Result<R> DecodeJson(std::string_view text);

namespace record_detail {

template <Record R> void encode(const R& r, Json& j) { j = ToJson(r); }

template <Record R>
void decode(const Json& v, R& out, const std::string& path, JsonDecodeState& st) {
  if (v.is_null()) return;
  if (!v.is_object()) return st.TypeError(v, path, RecordTraits<R>::Def().Name);
  const auto& fields = RecordTraits<R>::Def().Fields;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const FieldDef<R>* match = nullptr;
    for (bool exact : {true, false}) {
      for (const auto& f : fields)
        if (!f.Key.empty() && keyMatches(it.key(), f.Key, exact)) {
          match = &f;
          break;
        }
      if (match) break;
    }
    if (!match) continue;
    match->Decode(it.value(), out, path.empty() ? match->Key : path + "." + match->Key, st);
  }
}

Result<Json> parse(std::string_view text);

} // namespace record_detail

template <Record R> Result<R> DecodeJson(std::string_view text) {
  auto parsed = record_detail::parse(text);
  if (!parsed) return parsed.error();
  R out{};
  if (Error err = FromJson(*parsed, out)) return err;
  return out;
}

} // namespace agent

// Declares RecordTraits<T> (inside namespace agent) for a record whose Def() is defined in a
// source file.
#define AGENT_DECLARE_RECORD(T)                                                                    \
  template <> struct RecordTraits<T> { static const RecordDef<T>& Def(); };
