/*
 * Turns the schema payloads packed inside protocol envelopes into readable log lines. The two
 * entry points, one per direction, first ask the logger whether such a line is wanted and return
 * at once if not, so a quiet logger costs no parsing. They then look for the envelope member that
 * carries component data or an update, and hand what is left to the shared command path. The
 * payload bytes end up in one template that parses them as the schema message its caller names and
 * logs the rendered text behind a label.
 */
#include "connection/schema_data_logging.h"

#include "protocol/gen/entity_command.pbio.h"
#include "protocol/gen/entity_state.pbio.h"

namespace quendalith {
namespace {

using logging::Categories;
using logging::Category;
using logging::Level;
namespace proto = pbio_temporary::quendalith::protocol;
namespace schema = pbio_temporary::schema::quendalith;

constexpr const char* kSnapshotLabel = "component snapshot schema data";
constexpr const char* kUpdateLabel = "component update schema data";
// Responses are written under the requests' label too.
constexpr const char* kCommandLabel = "command request schema data";

// The bytes carry no type of their own, so the caller picks `Message` to match the envelope member
// they came from.
template <typename Message>
void LogProto(const logging::Logger& logger, Categories categories, const char* label,
              pbio::lib::ByteSpan bytes) {
  pbio::lib::PbioRoot<Message> root;
  // Returning before any text is built keeps a half-parsed message, or a bare label, out of the
  // log.
  if (!root->MergeFrom(bytes).ok()) return;
  qsl::string text(label);
  text += ": ";
  text += root->DebugString();
  logger.Log(categories, Level::kInfo, text);
}

// The entity command payload of a begin_command or end_command member, in
// that order of preference; nothing when the envelope holds neither.
template <typename Envelope>
void LogCommandPayload(const logging::Logger& logger, Categories categories,
                       const Envelope& envelope) {
  // Each step is tested before the next is followed. A begin_command that holds a system command
  // fails the last test and falls through to the end_command check.
  if (auto begin = envelope.begin_command();
      begin && begin->request() && begin->request()->has_entity_command_request()) {
    LogProto<schema::EntityCommand>(logger, categories, kCommandLabel,
                                    begin->request()->entity_command_request()->payload());
    // One envelope gives at most one line.
    return;
  }
  // A command that ended with an error message instead of a response fails this test and is not
  // logged.
  if (auto end = envelope.end_command();
      end && end->response() && end->response()->has_entity_command_response()) {
    LogProto<schema::EntityCommand>(logger, categories, kCommandLabel,
                                    end->response()->entity_command_response()->payload());
  }
}

// Asks about the same pair of categories that the lines are later written under, so the early
// check and the write agree.
bool Wanted(const logging::Logger& logger, Category direction) {
  return logger.IsEnabled(direction | Category::kNet, Level::kInfo);
}

}  // namespace

void LogOutboundSchemaData(const logging::Logger& logger, const proto::FromWorker& envelope) {
  if (!Wanted(logger, Category::kSent)) return;
  const Categories categories = Category::kSent | Category::kNet;
  if (envelope.has_component_update()) {
    LogProto<schema::EntityComponentUpdate>(logger, categories, kUpdateLabel,
                                            envelope.component_update()->entity_component_update());
  } else {
    // An envelope that is neither an update nor a command finds no match in there and writes
    // nothing.
    LogCommandPayload(logger, categories, envelope);
  }
}

bool InboundSchemaDataWanted(const logging::Logger& logger) {
  return Wanted(logger, Category::kReceived);
}

void LogInboundSchemaData(const logging::Logger& logger, const proto::ToWorker& envelope) {
  if (!Wanted(logger, Category::kReceived)) return;
  const Categories categories = Category::kReceived | Category::kNet;
  if (envelope.has_add_component()) {
    LogProto<schema::EntityState>(logger, categories, kSnapshotLabel,
                                  envelope.add_component()->entity_state());
  } else if (envelope.has_delegate_component()) {
    // A delegation carries an update rather than a full entity state, so it is parsed and labelled
    // like one; the same holds for the undelegation below.
    LogProto<schema::EntityComponentUpdate>(
        logger, categories, kUpdateLabel, envelope.delegate_component()->entity_component_update());
  } else if (envelope.has_undelegate_component()) {
    LogProto<schema::EntityComponentUpdate>(
        logger, categories, kUpdateLabel,
        envelope.undelegate_component()->entity_component_update());
  } else if (envelope.has_component_update()) {
    LogProto<schema::EntityComponentUpdate>(logger, categories, kUpdateLabel,
                                            envelope.component_update()->entity_component_update());
  } else {
    LogCommandPayload(logger, categories, envelope);
  }
}

}  // namespace quendalith
