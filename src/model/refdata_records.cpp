/*
 * Describes the reference-data records to the record machinery, each through a function-local
 * static table built on first use. Embed splices another record's fields into a table. That is how
 * DbModel's Id and Updated reach Endpoint, TestingParameters, MetricSet and LevelPlanInfo, and
 * through LevelPlanInfo also LevelPlan. Flags mark primary-key, required and unstored fields. An
 * optional third argument lists foreign keys as constraint name, column and referenced table.
 */
#include "model/refdata_records.hpp"

namespace agent {

const RecordDef<DbModel>& RecordTraits<DbModel>::Def() {
  using R = DbModel;
  // Id is flagged as primary key and not null, so every record that embeds this table inherits
  // that key.
  static const RecordDef<R> def{"DbModel",
                                Fields<R>(Field<R>("Id", "id", &R::Id, kPrimaryKey | kNotNull),
                                          Field<R>("Updated", "updated", &R::Updated))};
  return def;
}

const RecordDef<Endpoint>& RecordTraits<Endpoint>::Def() {
  using R = Endpoint;
  static const RecordDef<R> def{
      "Endpoint",
      Fields<R>(Embed<R, DbModel>(), Field<R>("Name", "name", &R::Name),
                Field<R>("Location", "location", &R::Location),
                Field<R>("Address", "address", &R::Address), Field<R>("Port", "port", &R::Port),
                Field<R>("RspId", "rspId", &R::RspId), Field<R>("ApiKey", "apiKey", &R::ApiKey))};
  return def;
}

const RecordDef<TestingParameters>& RecordTraits<TestingParameters>::Def() {
  using R = TestingParameters;
  // Display and DurationSec are flagged kNotStored. That leaves Id, Updated, Name and the embedded
  // TestParameters fields as the stored ones. Embedding TestParameters places its fields beside
  // Name rather than under one nested field.
  static const RecordDef<R> def{
      "TestingParameters",
      Fields<R>(Embed<R, DbModel>(), Field<R>("Name", "name", &R::Name),
                Field<R>("Display", "display", &R::Display, kNotStored),
                Field<R>("DurationSec", "durationSec", &R::DurationSec, kNotStored),
                Embed<R, TestParameters>())};
  return def;
}

const RecordDef<MetricSource>& RecordTraits<MetricSource>::Def() {
  using R = MetricSource;
  static const RecordDef<R> def{
      "MetricSource",
      Fields<R>(Field<R>("Name", "name", &R::Name), Field<R>("Level", "level", &R::Level),
                Field<R>("Unit", "unit", &R::Unit), Field<R>("Display", "display", &R::Display),
                Field<R>("LowBest", "low_best", &R::LowBest),
                Field<R>("SourceType", "source_type", &R::SourceType),
                Field<R>("SourceProperty", "source_property", &R::SourceProperty),
                Field<R>("Icon", "icon", &R::Icon),
                Field<R>("IconClass", "icon_class", &R::IconClass))};
  return def;
}

const RecordDef<Metric>& RecordTraits<Metric>::Def() {
  using R = Metric;
  // MetricSetId and SourceName together form the primary key, so a set can hold one threshold per
  // catalogue source. MetricSetId has an empty second name and is tied to metric_sets through the
  // metric_set_id column. Source carries no flag.
  static const RecordDef<R> def{
      "Metric",
      Fields<R>(Field<R>("Value", "value", &R::Value),
                Field<R>("MetricSetId", "", &R::MetricSetId, kPrimaryKey | kNotNull),
                Field<R>("SourceName", "sourceName", &R::SourceName, kPrimaryKey | kNotNull),
                Field<R>("Source", "source", &R::Source)),
      {{"fk_metric_sets_metrics", "metric_set_id", "metric_sets"}}};
  return def;
}

const RecordDef<MetricSet>& RecordTraits<MetricSet>::Def() {
  using R = MetricSet;
  static const RecordDef<R> def{"MetricSet",
                                Fields<R>(Embed<R, DbModel>(), Field<R>("Name", "name", &R::Name),
                                          Field<R>("Metrics", "metrics", &R::Metrics))};
  return def;
}

const RecordDef<LevelPlanInfo>& RecordTraits<LevelPlanInfo>::Def() {
  using R = LevelPlanInfo;
  // LevelPlan embeds this table, so a field added here also appears in every full plan.
  static const RecordDef<R> def{"LevelPlanInfo",
                                Fields<R>(Embed<R, DbModel>(), Field<R>("Name", "name", &R::Name))};
  return def;
}

const RecordDef<LevelPlan>& RecordTraits<LevelPlan>::Def() {
  using R = LevelPlan;
  static const RecordDef<R> def{
      "LevelPlan", Fields<R>(Embed<R, LevelPlanInfo>(), Field<R>("Base64", "base64", &R::Base64))};
  return def;
}

} // namespace agent
