/*
 * Describes the session records to the record machinery, and converts a stored test's measurements
 * to JSON text and back. Each Def() keeps a function-local static table. Foreign keys bind plans,
 * locations, tests and sequences to their owners, and a hook on Session stamps ActiveAt.
 * SessionTest holds its measurements twice: Encode fills Source from Data, and Decode fills Data
 * from Source. Nothing in this file calls either one, so keeping the two in step is left to the
 * callers.
 */
#include "model/session_records.hpp"

#include <cmath>

#include "core/json_writer.hpp"
#include "core/utils.hpp"

namespace agent {

const RecordDef<SessionSequence>& RecordTraits<SessionSequence>::Def() {
  using R = SessionSequence;
  // SessionId has an empty second name, and this table declares no foreign key for it.
  static const RecordDef<R> def{"SessionSequence",
                                Fields<R>(Embed<R, DbModel>(), Field<R>("Name", "name", &R::Name),
                                          Field<R>("Notes", "notes", &R::Notes),
                                          Field<R>("SessionId", "", &R::SessionId))};
  return def;
}

const RecordDef<SessionPlan>& RecordTraits<SessionPlan>::Def() {
  using R = SessionPlan;
  // Embedding LevelPlan brings in Id, Updated, Name and Base64 through LevelPlanInfo and DbModel,
  // so each session plan carries its own copy of the image.
  static const RecordDef<R> def{
      "SessionPlan",
      Fields<R>(Embed<R, LevelPlan>(), Field<R>("SessionId", "", &R::SessionId)),
      {{"fk_sessions_plans", "session_id", "sessions"}}};
  return def;
}

const RecordDef<SessionLocationInfo>& RecordTraits<SessionLocationInfo>::Def() {
  using R = SessionLocationInfo;
  static const RecordDef<R> def{
      "SessionLocationInfo",
      Fields<R>(Field<R>("X", "x", &R::X), Field<R>("Y", "y", &R::Y),
                Field<R>("SessionPlanId", "planId", &R::SessionPlanId),
                Field<R>("SessionSequenceId", "sequenceId", &R::SessionSequenceId))};
  return def;
}

const RecordDef<SessionLocation>& RecordTraits<SessionLocation>::Def() {
  using R = SessionLocation;
  // Three foreign keys tie each location to its session, its plan and its sequence. The plan and
  // sequence columns come from the embedded SessionLocationInfo, whose second names are planId and
  // sequenceId.
  static const RecordDef<R> def{
      "SessionLocation",
      Fields<R>(Embed<R, DbModel>(), Embed<R, SessionLocationInfo>(),
                Field<R>("SessionId", "", &R::SessionId)),
      {{"fk_sessions_locations", "session_id", "sessions"},
       {"fk_session_plans_locations", "session_plan_id", "session_plans"},
       {"fk_session_sequences_locations", "session_sequence_id", "session_sequences"}}};
  return def;
}

const RecordDef<TestLocation>& RecordTraits<TestLocation>::Def() {
  using R = TestLocation;
  static const RecordDef<R> def{
      "TestLocation",
      Fields<R>(Embed<R, DbModel>(), Field<R>("LocationId", "locationId", &R::LocationId),
                Field<R>("Reached", "reached", &R::Reached),
                Field<R>("SessionTestId", "", &R::SessionTestId)),
      {{"fk_session_tests_locations", "session_test_id", "session_tests"}}};
  return def;
}

const RecordDef<SessionTest>& RecordTraits<SessionTest>::Def() {
  using R = SessionTest;
  // Source and SessionId have empty second names. Data is listed under "data" as well, even though
  // Encode and Decode move the same content to and from Source.
  static const RecordDef<R> def{
      "SessionTest",
      Fields<R>(Embed<R, DbModel>(), Field<R>("SessionId", "", &R::SessionId),
                Field<R>("Started", "started", &R::Started),
                Field<R>("SessionSequenceId", "sequenceId", &R::SessionSequenceId),
                Field<R>("Locations", "locations", &R::Locations),
                Field<R>("Source", "", &R::Source), Field<R>("Note", "note", &R::Note),
                Field<R>("Suppress", "suppress", &R::Suppress), Field<R>("Data", "data", &R::Data)),
      {{"fk_sessions_tests", "session_id", "sessions"},
       {"fk_session_sequences_tests", "session_sequence_id", "session_sequences"}}};
  return def;
}

const RecordDef<SessionInfo>& RecordTraits<SessionInfo>::Def() {
  using R = SessionInfo;
  static const RecordDef<R> def{"SessionInfo",
                                Fields<R>(Embed<R, DbModel>(), Field<R>("Name", "name", &R::Name),
                                          Field<R>("Notes", "notes", &R::Notes),
                                          Field<R>("ActiveAt", "activeAt", &R::ActiveAt),
                                          Field<R>("Sequences", "sequences", &R::Sequences))};
  return def;
}

const RecordDef<Session>& RecordTraits<Session>::Def() {
  using R = Session;
  // The empty braces give Session no foreign keys. The hook then sets ActiveAt to the current Unix
  // milliseconds only while it is 0, so a value that is already set is kept.
  static const RecordDef<R> def{"Session",
                                Fields<R>(Embed<R, SessionInfo>(),
                                          Field<R>("Report", "report", &R::Report),
                                          Field<R>("Plans", "plans", &R::Plans),
                                          Field<R>("Locations", "locations", &R::Locations)),
                                {},
                                [](R& s) {
                                  if (s.ActiveAt == 0)
                                    s.ActiveAt = UnixMilliSecondAndTime().UnixMilli;
                                }};
  return def;
}

const RecordDef<SessionExportInfo>& RecordTraits<SessionExportInfo>::Def() {
  using R = SessionExportInfo;
  // Plans holds LevelPlanInfo entries, so the exported session file lists each plan's id, update
  // time and name without its Base64 image.
  static const RecordDef<R> def{"SessionExportInfo",
                                Fields<R>(Embed<R, DbModel>(), Field<R>("Name", "name", &R::Name),
                                          Field<R>("Notes", "notes", &R::Notes),
                                          Field<R>("ActiveAt", "activeAt", &R::ActiveAt),
                                          Field<R>("Plans", "plans", &R::Plans),
                                          Field<R>("Sequences", "sequences", &R::Sequences),
                                          Field<R>("Locations", "locations", &R::Locations))};
  return def;
}

namespace {

// The first number JSON cannot represent (NaN or an infinity), as text; empty when none.
std::string unsupportedNumber(const Json& j) {
  // Only a float that is not finite is reported, as "NaN", "+Inf" or "-Inf". Integers and finite
  // floats pass.
  if (j.is_number_float() && !std::isfinite(j.get<double>()))
    return std::isnan(j.get<double>()) ? "NaN" : (j.get<double>() > 0 ? "+Inf" : "-Inf");
  // Arrays and objects are searched depth first in iteration order, and the first bad value ends
  // the search. For [1, [2.5, NaN], -Inf] the result is "NaN".
  if (j.is_structured())
    for (const auto& el : j) {
      auto bad = unsupportedNumber(el);
      if (!bad.empty()) return bad;
    }
  return "";
}

} // namespace

Error SessionTest::Encode() {
  Json j = ToJson(Data);
  // The scan runs before EncodeJson, so a non-finite number anywhere in Data returns an error such
  // as "json: unsupported value: -Inf" rather than producing text.
  if (auto bad = unsupportedNumber(j); !bad.empty())
    return Error::New("json: unsupported value: " + bad);
  Source = EncodeJson(j);
  return Error();
}

void SessionTest::Decode() {
  // Only a successful parse reaches FromJson, and the result of FromJson is discarded.
  auto parsed = ParseJson(Source);
  if (!parsed) return;
  (void)FromJson(*parsed, Data);
}

} // namespace agent
