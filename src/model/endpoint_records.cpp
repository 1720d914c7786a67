/*
 * Defines the JSON field maps of the endpoint check and dynamic-endpoint records. Each Def builds
 * its RecordDef once, as a function-local static, on first call and returns the same instance
 * afterwards. Every field is marked kNotStored, and each Field pairs a member with its name and
 * JSON key.
 */
#include "model/endpoint_records.hpp"

namespace agent {

// None of these records is a table; they exist as JSON on the wire only.

const RecordDef<EndpointCheckResult>& RecordTraits<EndpointCheckResult>::Def() {
  using R = EndpointCheckResult;
  // Carries the outcome of one endpoint check, with a separate flag and error text for the latency
  // and throughput parts.
  static const RecordDef<R> def{
      "EndpointCheckResult",
      Fields<R>(Field<R>("EndpointId", "endpointId", &R::EndpointId, kNotStored),
                Field<R>("Error", "error", &R::Error, kNotStored),
                Field<R>("L3Ok", "l3Ok", &R::L3Ok, kNotStored),
                Field<R>("L4Ok", "l4Ok", &R::L4Ok, kNotStored),
                Field<R>("L3Err", "l3Err", &R::L3Err, kNotStored),
                Field<R>("L4Err", "l4Err", &R::L4Err, kNotStored))};
  return def;
}

const RecordDef<DynamicEndpointCheckResult>& RecordTraits<DynamicEndpointCheckResult>::Def() {
  using R = DynamicEndpointCheckResult;
  // The fields of EndpointCheckResult are embedded ahead of IsDynamic.
  static const RecordDef<R> def{
      "DynamicEndpointCheckResult",
      Fields<R>(Embed<R, EndpointCheckResult>(),
                Field<R>("IsDynamic", "isDynamic", &R::IsDynamic, kNotStored))};
  return def;
}

const RecordDef<L4DynamicEndpointConfig>& RecordTraits<L4DynamicEndpointConfig>::Def() {
  using R = L4DynamicEndpointConfig;
  // Whether dynamic endpoints are enabled, with the reason given.
  static const RecordDef<R> def{"L4DynamicEndpointConfig",
                                Fields<R>(Field<R>("Enabled", "enabled", &R::Enabled, kNotStored),
                                          Field<R>("Reason", "reason", &R::Reason, kNotStored))};
  return def;
}

const RecordDef<L4DynamicEndpointRelease>& RecordTraits<L4DynamicEndpointRelease>::Def() {
  using R = L4DynamicEndpointRelease;
  // ApiCheck and Owner, the fields that a reservation also embeds.
  static const RecordDef<R> def{
      "L4DynamicEndpointRelease",
      Fields<R>(Field<R>("ApiCheck", "apiCheck", &R::ApiCheck, kNotStored),
                Field<R>("Owner", "owner", &R::Owner, kNotStored))};
  return def;
}

const RecordDef<L4DynamicEndpointReservation>& RecordTraits<L4DynamicEndpointReservation>::Def() {
  using R = L4DynamicEndpointReservation;
  // A release's fields plus the instance count and duration asked for.
  static const RecordDef<R> def{
      "L4DynamicEndpointReservation",
      Fields<R>(Embed<R, L4DynamicEndpointRelease>(),
                Field<R>("Count", "count", &R::Count, kNotStored),
                Field<R>("DurationSec", "durationSec", &R::DurationSec, kNotStored))};
  return def;
}

// Each listed instance supplies the port a throughput test uses in place of the endpoint's own.
const RecordDef<L4DynamicEndpointInstance>& RecordTraits<L4DynamicEndpointInstance>::Def() {
  using R = L4DynamicEndpointInstance;
  // Owner and Release carry no key, Started is left out: the endpoint keeps them to itself.
  static const RecordDef<R> def{
      "L4DynamicEndpointInstance",
      Fields<R>(Field<R>("Id", "id", &R::Id, kNotStored),
                Field<R>("Proc", "proc", &R::Proc, kNotStored),
                Field<R>("Owner", "", &R::Owner, kNotStored),
                Field<R>("Port", "port", &R::Port, kNotStored),
                Field<R>("Reserved", "reserved", &R::Reserved, kNotStored),
                Field<R>("Duration", "duration", &R::Duration, kNotStored),
                Field<R>("Release", "", &R::Release, kNotStored))};
  return def;
}

} // namespace agent
