/*
 * Describes the test endpoint's two records, each through a function-local static table built on
 * first use, with DbModel's fields embedded first.
 */
#include "model/server_records.hpp"

namespace agent {

const RecordDef<L4TestingEndpoint>& RecordTraits<L4TestingEndpoint>::Def() {
  using R = L4TestingEndpoint;
  static const RecordDef<R> def{
      "L4TestingEndpoint", Fields<R>(Embed<R, DbModel>(), Field<R>("Name", "name", &R::Name),
                                     Field<R>("Port", "port", &R::Port),
                                     Field<R>("Interface", "interface", &R::Interface),
                                     Field<R>("Active", "active", &R::Active),
                                     Field<R>("Disabled", "disabled", &R::Disabled, kNotStored),
                                     Field<R>("Default", "default", &R::Default, kNotStored))};
  return def;
}

const RecordDef<KeyValDbEntry>& RecordTraits<KeyValDbEntry>::Def() {
  using R = KeyValDbEntry;
  // Key is required and unique, so the store holds at most one entry per key. Value is required
  // but may repeat across keys.
  static const RecordDef<R> def{"KeyValDbEntry",
                                Fields<R>(Embed<R, DbModel>(),
                                          Field<R>("Key", "key", &R::Key, kNotNull | kUnique),
                                          Field<R>("Value", "value", &R::Value, kNotNull))};
  return def;
}

} // namespace agent
