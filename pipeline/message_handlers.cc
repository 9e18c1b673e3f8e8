// Received messages to ops: dispatch, pings, entities, components, authority
// and worker flags.
#include "pipeline/message_handlers.h"

#include <utility>

#include "foundations/isprintf.h"
#include "protocol/gen/entity_state.pbio.h"
#include "protocol/int32_id_field.h"

namespace quendalith::message_pipeline {
namespace {

namespace proto = pbio_temporary::quendalith::protocol;
using logging::Category;
using logging::Level;
using quendalith::protocol::WidenInt32Field;
using worker::c::Worker_Authority;
using worker::c::WORKER_AUTHORITY_AUTHORITATIVE;
using worker::c::WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT;
using worker::c::WORKER_AUTHORITY_NOT_AUTHORITATIVE;

// Takes a callable instead of finished text. The callers' lambdas capture their locals by
// reference, so the logger has to run them before LogComputed returns.
template <typename F>
void Trace(InternalData& context, F&& make_text) {
  context.logger->LogComputed({Category::kReceived, Category::kApi}, Level::kInfo,
                              std::forward<F>(make_text));
}

PayloadSpan Span(pbio::lib::ByteSpan bytes) { return PayloadSpan(bytes.data(), bytes.size()); }

// Adds the op and its trace line but leaves the stored authority alone; callers change that
// themselves through the state, and must keep the two in step.
void AuthorityChange(InternalData& context, std::int64_t e, std::uint32_t c, Worker_Authority a,
                     bool signed_component = false) {
  context.ops.AuthorityChange(e, c, a);
  Trace(context, [&] {
    const char* name = a == WORKER_AUTHORITY_AUTHORITATIVE          ? "Authoritative"
                       : a == WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT ? "LossImminent"
                                                                       : "NotAuthoritative";
    // The flag changes only how the trace prints the id: 4294967295 appears as -1 when signed. The
    // op gets the unsigned id either way.
    return signed_component
               ? qsl::isprintf("<AuthorityChange> (%s) entity: %ld, component: %d", name,
                               static_cast<long>(e), static_cast<std::int32_t>(c))
               : qsl::isprintf("<AuthorityChange> (%s) entity: %ld, component: %u", name,
                               static_cast<long>(e), c);
  });
}

// Shared prefix for a payload that does not decode and for a vtable that refuses it, so both read
// alike in the log.
qsl::string UpdateFault(std::uint32_t c, const qsl::string& error) {
  return qsl::isprintf("Failed to deserialize update for component ID %u: ", c) + error;
}

// The handle of an update decoded into `decoded` (null with `error` when it
// failed), once the component's vtable is known.
std::optional<ComponentUpdateHandle> AdoptComponentUpdate(
    InternalData& context, const worker::c::Worker_ComponentVtable& vtable, std::uint32_t c,
    OwnedComponentUpdate decoded, const qsl::string& error) {
  // Bytes that do not decode are a fault of the connection, so it is shut down with the same text
  // that was logged.
  if (decoded == nullptr) {
    const qsl::string text = UpdateFault(c, error);
    context.api_logger.Log(worker::c::WORKER_LOG_LEVEL_ERROR, text);
    context.network.Shutdown(shunt::ErrorCode::PAYLOAD, text);
    return std::nullopt;
  }
  // Ownership passes to Deserialize, which destroys the schema object on failure too; nothing is
  // left to free here.
  auto handle = ComponentUpdateHandle::Deserialize(vtable, {c, 0}, decoded.release());
  if (!handle) {
    // The bytes were sound and the worker's own callback refused them, so the update is dropped
    // and the connection goes on.
    context.api_logger.Log(worker::c::WORKER_LOG_LEVEL_ERROR, UpdateFault(c, handle.message()));
    return std::nullopt;
  }
  return std::move(handle).value();
}

// Decoded component data (null: the decoder's `error`) as a handle; the
// connection fails on a decoder's fault, a refusing vtable is only logged.
std::optional<ComponentDataHandle> AdoptComponentSnapshot(
    InternalData& context, const worker::c::Worker_ComponentVtable& vtable, std::uint32_t c,
    OwnedComponentData decoded, const qsl::string& error) {
  // Puts the component id before either cause, the decoder's error or the vtable's.
  const auto fail = [&](const qsl::string& text) {
    return qsl::isprintf("Failed to deserialize snapshot for component ID %u: ", c) + text;
  };
  if (decoded == nullptr) {
    const qsl::string text = fail(error);
    context.api_logger.Log(worker::c::WORKER_LOG_LEVEL_ERROR, text);
    context.network.Shutdown(shunt::ErrorCode::PAYLOAD, text);
    return std::nullopt;
  }
  // Component kinds have no command index, hence the 0; the schema object is given up here
  // whatever the outcome.
  auto handle = ComponentDataHandle::Deserialize(vtable, {c, 0}, decoded.release());
  if (!handle) {
    context.api_logger.Log(worker::c::WORKER_LOG_LEVEL_ERROR, fail(handle.message()));
    return std::nullopt;
  }
  return std::move(handle).value();
}

std::optional<ComponentUpdateHandle> DeserializeComponentUpdate(InternalData& context,
                                                                std::uint32_t c,
                                                                PayloadSpan payload) {
  // Looked up before decoding, so an update for a component without a vtable is dropped without
  // its payload being parsed or the connection being failed.
  const auto* vtable = context.state.LookupComponentVtable(c, context.api_logger);
  if (vtable == nullptr) return std::nullopt;
  auto decoded = ComponentUpdateFromShunt(c, payload);
  // A decoder's failure is passed on as a null object with its message, which keeps the logging
  // and the shutdown in one place.
  if (!decoded) return AdoptComponentUpdate(context, *vtable, c, nullptr, decoded.message());
  return AdoptComponentUpdate(context, *vtable, c, std::move(decoded).value(), {});
}

void AppendComponentUpdate(InternalData& context, std::int64_t e, std::uint32_t c,
                           ComponentUpdateHandle&& handle) {
  // The handle is moved into the op list here, so the trace after it may use only the ids.
  context.ops.ComponentUpdate(e, std::move(handle));
  Trace(context, [&] {
    return qsl::isprintf("<ComponentUpdate> entity: %ld, component: %u", static_cast<long>(e), c);
  });
}

void HandleAddEntity(InternalData& context, std::int64_t e) {
  context.ops.AddEntity(e);
  Trace(context, [&] { return qsl::isprintf("<AddEntity> entity: %ld", static_cast<long>(e)); });
}

void AppendAddComponent(InternalData& context, std::int64_t e, std::uint32_t c,
                        ComponentDataHandle&& handle) {
  // The worker keeps whatever authority it already has over the component
  // (a re-sent component must not silently revoke it); a new pair starts
  // at 0.
  (void)context.state.ReadAuthority(e, c);
  context.ops.AddComponent(e, std::move(handle));
  Trace(context, [&] {
    return qsl::isprintf("<AddComponent> entity: %ld, component: %u", static_cast<long>(e), c);
  });
}

// Returns whether an AddComponent op was made. HandleDelegateComponent depends on this, through
// ApplyAuthorityPayload, to withhold authority over data that never arrived.
bool HandleAddComponentImpl(InternalData& context, std::int64_t e, std::uint32_t c,
                            PayloadSpan payload) {
  auto handle = DeserializeComponentSnapshot(context, c, payload, false);
  if (!handle) return false;
  AppendAddComponent(context, e, c, std::move(*handle));
  return true;
}

// Drops the stored authority without announcing a loss, so a caller that wants the worker told
// must add the AuthorityChange ops first. The constant true lets ApplyAuthorityPayload return it
// as "an op was made".
bool HandleRemoveComponentImpl(InternalData& context, std::int64_t e, std::uint32_t c) {
  context.state.RemoveComponentAuthority(e, c);
  context.ops.RemoveComponent(e, c);
  Trace(context, [&] {
    return qsl::isprintf("<RemoveComponent> entity: %ld, component: %u", static_cast<long>(e), c);
  });
  return true;
}

// False means no op was made, either for want of a vtable or because the payload was refused; the
// cause has been dealt with by then.
bool HandleComponentUpdateImpl(InternalData& context, std::int64_t e, std::uint32_t c,
                               PayloadSpan payload) {
  auto handle = DeserializeComponentUpdate(context, c, payload);
  if (!handle) return false;
  AppendComponentUpdate(context, e, c, std::move(*handle));
  return true;
}

// The entity state of an authority message's payload, serialised again: the
// bytes of an added component. Empty when the payload holds none; null
// (with `error`) when the payload or its state record does not parse: the
// fields before a fault are not a component.
std::optional<qsl::vector<std::uint8_t>> EntityStateOf(PayloadSpan payload, qsl::string& error) {
  pbio::lib::PbioRoot<pbio_temporary::schema::quendalith::EntityComponentUpdate> update;
  if (auto merged = update->MergeFrom(pbio::lib::ByteSpan(payload.data(), payload.size()));
      !merged.ok()) {
    error = merged.message();
    return std::nullopt;
  }
  qsl::vector<std::uint8_t> bytes;
  if (auto state = update->entity_state()) (void)state->Serialize(bytes);
  // Checked after the nested state has been read and serialised, so that a fault found on the way
  // counts as well, and bytes gathered before it are thrown away.
  if (auto fault = update->GetError()) {
    error = *fault;
    return std::nullopt;
  }
  // An update without a state gives an empty vector, not null; the caller then goes on to add the
  // component from zero bytes.
  return bytes;
}

// With dynamic components the payload adds (or, empty, removes) the
// component; without, it is an update. Returns whether an op was made.
bool ApplyAuthorityPayload(InternalData& context, std::int64_t e, std::uint32_t c,
                           PayloadSpan payload) {
  if (context.dynamic_components) {
    // Tested on the raw payload: zero bytes mean removal, while a non-empty payload that merely
    // lacks a state still adds the component.
    if (payload.empty()) return HandleRemoveComponentImpl(context, e, c);
    qsl::string error;
    const auto state = EntityStateOf(payload, error);
    if (!state) {
      const qsl::string text =
          qsl::isprintf("Failed to deserialize snapshot for component ID %u: ", c) + error;
      context.api_logger.Log(worker::c::WORKER_LOG_LEVEL_ERROR, text);
      context.network.Shutdown(shunt::ErrorCode::PAYLOAD, text);
      return false;
    }
    // The payload is built on the buffer of `state`, which therefore has to live until this call
    // returns.
    return HandleAddComponentImpl(context, e, c, PayloadSpan(state->data(), state->size()));
  }
  return HandleComponentUpdateImpl(context, e, c, payload);
}

// Gives the worker authority, data first: the op from the payload comes before the Authoritative
// op, so the component is up to date when the worker learns that it may write. A payload that
// fails leaves authority ungranted.
void HandleDelegateComponent(InternalData& context, const proto::OpaqueComponentUpdate& message) {
  const std::int64_t e = message.entity_id();
  const std::uint32_t c = message.component_id();
  const PayloadSpan payload = Span(message.entity_component_update());
  // Authority that comes back while its loss was pending first completes that loss. From
  // LossImminent with a good payload the worker sees NotAuthoritative, then the data op, then
  // Authoritative.
  if (context.state.ReadAuthority(e, c) == WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT) {
    context.state.SetAuthority(e, c, WORKER_AUTHORITY_NOT_AUTHORITATIVE);
    AuthorityChange(context, e, c, WORKER_AUTHORITY_NOT_AUTHORITATIVE);
  }
  if (!context.dynamic_components && payload.empty()) {
    context.api_logger.Log(
        worker::c::WORKER_LOG_LEVEL_WARN,
        qsl::isprintf("Received authority over a component (Component ID: %u, Entity ID: %ld) but "
                      "the component is not present on the entity. This authority change will "
                      "be dropped. Please provide data for this component in the initial entity "
                      "snapshot. If you are trying to use the dynamic components feature, please "
                      "enable this in your connection parameters.",
                      c, static_cast<long>(e)));
    return;
  }
  // Without an op for the payload, neither the stored authority nor the worker's view may move to
  // Authoritative.
  if (!ApplyAuthorityPayload(context, e, c, payload)) return;
  // Must follow the payload: its removal path erases the stored authority of this pair and would
  // wipe out a value set earlier.
  context.state.SetAuthority(e, c, WORKER_AUTHORITY_AUTHORITATIVE);
  AuthorityChange(context, e, c, WORKER_AUTHORITY_AUTHORITATIVE);
}

// Mirrors the delegation with the order turned round: the worker first learns that it has lost
// authority, then gets the payload's op.
void HandleUndelegateComponent(InternalData& context,
                               const proto::OpaqueComponentUpdate& message) {
  const std::int64_t e = message.entity_id();
  const std::uint32_t c = message.component_id();
  const PayloadSpan payload = Span(message.entity_component_update());
  // A loss that comes without prior notice still passes through LossImminent. The intermediate
  // value is not stored, since the next step overwrites it; a pair already in LossImminent gets
  // the NotAuthoritative op alone.
  if (context.state.ReadAuthority(e, c) == WORKER_AUTHORITY_AUTHORITATIVE) {
    AuthorityChange(context, e, c, WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT);
  }
  context.state.SetAuthority(e, c, WORKER_AUTHORITY_NOT_AUTHORITATIVE);
  AuthorityChange(context, e, c, WORKER_AUTHORITY_NOT_AUTHORITATIVE);
  if (!context.dynamic_components && payload.empty()) {
    context.api_logger.Log(
        worker::c::WORKER_LOG_LEVEL_WARN,
        qsl::isprintf("Received an authority loss for component (Component ID: %u, Entity ID: "
                      "%ld) but the component is not present in the entity. This authority "
                      "change will be dropped. Please provide data for this component in the "
                      "initial entity snapshot. If you are trying to use the dynamic component "
                      "feature, please enable this in your connection parameters",
                      c, static_cast<long>(e)));
    return;
  }
  (void)ApplyAuthorityPayload(context, e, c, payload);
}

// Unwinds an entity from the inside out. If component 54 is Authoritative, the ops are
// LossImminent, NotAuthoritative and RemoveComponent for 54; a component without authority gets
// just its RemoveComponent, and RemoveEntity comes last.
void HandleRemoveEntity(InternalData& context, std::int64_t e) {
  // Components are found through their authority pairs, so one without a pair would get no
  // RemoveComponent op. That is why AppendAddComponent reads the authority of each component it
  // adds, even though it ignores the value.
  for (const auto& [c, a] : context.state.RemoveEntityAuthority(e)) {
    if (a == WORKER_AUTHORITY_AUTHORITATIVE) {
      AuthorityChange(context, e, c, WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT);
    }
    if (a == WORKER_AUTHORITY_AUTHORITATIVE || a == WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT) {
      AuthorityChange(context, e, c, WORKER_AUTHORITY_NOT_AUTHORITATIVE);
    }
    context.ops.RemoveComponent(e, c);
  }
  context.ops.RemoveEntity(e);
  Trace(context,
        [&] { return qsl::isprintf("<RemoveEntity> entity: %ld", static_cast<long>(e)); });
}

void HandleRemoveComponent(InternalData& context, const proto::RemoveComponent& message) {
  const std::int64_t e = message.entity_id();
  // This message carries the id as a signed 32-bit field, so it is widened to the unsigned id used
  // by the state and the ops, and the traces print it signed.
  const std::uint32_t c = WidenInt32Field(message.component_id());
  const Worker_Authority a = context.state.ReadAuthority(e, c);
  if (a == WORKER_AUTHORITY_AUTHORITATIVE) {
    AuthorityChange(context, e, c, WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT, true);
  }
  // Tests the value read before any op was added, so an Authoritative pair goes through both steps
  // and a LossImminent one through this step alone.
  if (a == WORKER_AUTHORITY_AUTHORITATIVE || a == WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT) {
    AuthorityChange(context, e, c, WORKER_AUTHORITY_NOT_AUTHORITATIVE, true);
  }
  // Comes last because it erases the stored authority; the loss has to be announced before the
  // component goes.
  HandleRemoveComponentImpl(context, e, c);
}

void HandleConfigurationUpdate(InternalData& context,
                               const proto::UpdateWorkerConfiguration& update) {
  // Only the id and the attributes are ignored; flags in the same message are still applied below.
  if (update.has_worker_id() || update.has_attribute_set()) {
    context.api_logger.Log(worker::c::WORKER_LOG_LEVEL_WARN,
                           "Received initial worker configuration more than once. New values "
                           "ignored.");
  }
  const auto entries = update.worker_flag();
  // A complete list with no entries still counts, as it clears every flag; a partial list with no
  // entries changes nothing and is skipped.
  if (update.is_complete_list() || !entries.empty()) {
    context.state.UpdateFlags([&](FlagMap& flags) {
      // The copy is taken before any change, since the ops come from comparing the final flags
      // with it and not from the single entries.
      const FlagMap old = flags;
      // A complete list replaces the flags, so names it does not mention vanish and are reported
      // as removed further down.
      if (update.is_complete_list()) flags.clear();
      for (const proto::WorkerFlag& entry : entries) {
        if (entry.is_deleted()) {
          // Deleting a name that is not set does nothing and leads to no op.
          if (auto it = flags.find(entry.name()); it != flags.end()) flags.erase(it);
        } else {
          // A later entry for the same name replaces an earlier one; as the comparison comes
          // afterwards, a name yields at most one op per message.
          flags.insert_or_assign(qsl::string(entry.name()), qsl::string(entry.value()));
        }
      }
      // With old flags a=1 and b=2, and a complete list of a=1 and c=3, this loop reports c=3 and
      // skips the unchanged a; the next loop reports b as removed.
      for (const auto& [name, value] : flags) {
        auto before = old.find(name);
        if (before == old.end() || before->second != value) {
          context.ops.AddFlagUpdate(name, std::string_view(value));
        }
      }
      for (const auto& [name, value] : old) {
        // No value in the op stands for a removed flag, as distinct from a flag set to an empty
        // string.
        if (!flags.contains(name)) context.ops.AddFlagUpdate(name, std::nullopt);
      }
    });
  }
  Trace(context, [] { return qsl::string("<ConfigurationUpdate>"); });
}

void HandlePing(InternalData& context, const proto::Ping& ping) {
  auto pong = qsl::make_unique<StoredOutgoingMessage>(0);
  // This make_unique can return null where the standard one throws, so a refused allocation is
  // turned into the usual exception before the pointer is used.
  if (pong == nullptr) throw std::bad_alloc();
  // The sender's timestamp goes back unchanged.
  pong->Message()->add_pong().set_timestamp(ping.timestamp());
  context.network.Send(std::move(pong));
  Trace(context, [] { return qsl::string("<Ping>"); });
}

}  // namespace

// Decodes and adopts one component's data. `wrapped` goes straight to the decoder; the handlers
// here pass false. An empty result means that the data was dropped.
std::optional<ComponentDataHandle> DeserializeComponentSnapshot(InternalData& context,
                                                                std::uint32_t c,
                                                                PayloadSpan payload,
                                                                bool wrapped) {
  const auto* vtable = context.state.LookupComponentVtable(c, context.api_logger);
  if (vtable == nullptr) return std::nullopt;
  auto decoded = ComponentDataFromShunt(c, payload, wrapped);
  if (!decoded) return AdoptComponentSnapshot(context, *vtable, c, nullptr, decoded.message());
  return AdoptComponentSnapshot(context, *vtable, c, std::move(decoded).value(), {});
}

// Picks the handler for the one kind the envelope holds; the tests run in order and the first
// match ends the search. An envelope that matches none adds no op.
void HandleSingleMessage(const proto::ToWorker& envelope, InternalData& context) {
  if (envelope.has_ping()) {
    HandlePing(context, *envelope.ping());
  } else if (envelope.has_add_entity()) {
    HandleAddEntity(context, envelope.add_entity()->entity_id());
  } else if (envelope.has_remove_entity()) {
    HandleRemoveEntity(context, envelope.remove_entity()->entity_id());
  } else if (envelope.has_add_component()) {
    const auto added = *envelope.add_component();
    HandleAddComponentImpl(context, added.entity_id(), added.component_id(),
                           Span(added.entity_state()));
  } else if (envelope.has_remove_component()) {
    HandleRemoveComponent(context, *envelope.remove_component());
  } else if (envelope.has_delegate_component()) {
    HandleDelegateComponent(context, *envelope.delegate_component());
  } else if (envelope.has_undelegate_component()) {
    HandleUndelegateComponent(context, *envelope.undelegate_component());
  } else if (envelope.has_component_update()) {
    const auto update = *envelope.component_update();
    HandleComponentUpdateImpl(context, update.entity_id(), update.component_id(),
                              Span(update.entity_component_update()));
  } else if (envelope.has_configuration_update()) {
    HandleConfigurationUpdate(context, *envelope.configuration_update());
  } else if (envelope.has_begin_command()) {
    HandleBeginCommand(*envelope.begin_command(), context);
  } else if (envelope.has_end_command()) {
    HandleEndCommand(*envelope.end_command(), context);
  } else if (envelope.has_undelegate_component_imminent()) {
    const auto imminent = *envelope.undelegate_component_imminent();
    const std::int64_t e = imminent.entity_id();
    const std::uint32_t c = WidenInt32Field(imminent.component_id());
    // Stored so that a later delegate, undelegate or remove message knows that the warning has
    // been given and does not repeat it.
    context.state.SetAuthority(e, c, WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT);
    AuthorityChange(context, e, c, WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT, true);
  }
  // Layer authority messages and the rest carry nothing for the worker.
}

// Entry for updates whose payload was decoded beforehand. What remains is the part that needs the
// context: finding the vtable, reporting a decoder's fault, and adding the ops in the same way as
// HandleSingleMessage does.
void HandleDecodedUpdate(DecodedUpdate& decoded, InternalData& context) {
  if (decoded.kind() == DecodedUpdate::Kind::kAddedEntity) {
    HandleAddEntity(context, decoded.entity_id);
    return;
  }
  const std::uint32_t c = decoded.component_id;
  // Comes before the fault is looked at, so a component without a vtable is dropped even when its
  // payload was bad, and the connection is not shut down for it.
  const auto* vtable = context.state.LookupComponentVtable(c, context.api_logger);
  if (vtable == nullptr) return;
  // Gives the reference below something lasting to bind to when there is no error, without copying
  // the error text when there is one.
  static const qsl::string kNoFault;
  const qsl::string& fault = decoded.error ? *decoded.error : kNoFault;
  if (decoded.kind() == DecodedUpdate::Kind::kAddedComponent) {
    auto handle = AdoptComponentSnapshot(context, *vtable, c, std::move(decoded.data), fault);
    if (handle) AppendAddComponent(context, decoded.entity_id, c, std::move(*handle));
    return;
  }
  // Without a deserialize callback the decoded update is the op's as it is:
  // its handle is made here, past the general path's result wrappers, which
  // cost a busy connection's pipeline thread a third of its time per update.
  if (decoded.update != nullptr && vtable->component_update_deserialize == nullptr) {
    // The handle owns the released schema object and has no user object, which is what Deserialize
    // would have given for this vtable.
    AppendComponentUpdate(
        context, decoded.entity_id, c,
        ComponentUpdateHandle({c, 0}, vtable, decoded.update.release(), true, nullptr));
    return;
  }
  auto handle = AdoptComponentUpdate(context, *vtable, c, std::move(decoded.update), fault);
  if (handle) AppendComponentUpdate(context, decoded.entity_id, c, std::move(*handle));
}

}  // namespace quendalith::message_pipeline
